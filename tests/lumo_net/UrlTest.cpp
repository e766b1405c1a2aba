#include <gtest/gtest.h>

#include "lumo/net/DownloadURL.h"
#include "lumo/net/LumoURL.h"

namespace
{

struct ParseCase
{
    const char* url;
    LUMORESULT result;
    const char* scheme;
    const char* host;
    int port;
    const char* user;
    const char* password;
    const char* path;
};

TEST(ParseURL, SplitsEveryPart)
{
    const ParseCase cases[] = {
        {"http://example.org/a/b.zip", LUMORESULT_OK, "http", "example.org", 0, "", "", "a/b.zip"},
        {"HTTPS://Host:8443/x?y=1", LUMORESULT_OK, "https", "Host", 8443, "", "", "x?y=1"},
        {"ftp://bob:secret@files:2121/pub/p.zip", LUMORESULT_OK, "ftp", "files", 2121, "bob", "secret", "pub/p.zip"},
        {"ftp://bob@files", LUMORESULT_OK, "ftp", "files", 0, "bob", "", ""},
        {"host/path/file", LUMORESULT_OK, "", "host", 0, "", "", "path/file"},
        {"http://host: 81x/p", LUMORESULT_OK, "http", "host", 81, "", "", "p"},
        // An "@" in the path is not user information.
        {"http://h/p/a@b.zip", LUMORESULT_OK, "http", "h", 0, "", "", "p/a@b.zip"},
        {"http://u:p@h/a@b", LUMORESULT_OK, "http", "h", 0, "u", "p", "a@b"},
        {"http:///path", LUMORESULT_INVALID_ARGUMENT, "http", "", 0, "", "", "path"},
        {"http://:pw@host/", LUMORESULT_INVALID_ARGUMENT, "http", "host", 0, "", "pw", ""},
        {"", LUMORESULT_INVALID_ARGUMENT, "", "", 0, "", "", ""},
    };
    for (const ParseCase& c : cases)
    {
        std::string scheme = "x", host = "x", user = "x", password = "x", path = "x";
        int port = -7;
        EXPECT_EQ(c.result, ParseURL(c.url, scheme, host, port, user, password, path)) << c.url;
        EXPECT_EQ(c.scheme, scheme) << c.url;
        EXPECT_EQ(c.host, host) << c.url;
        EXPECT_EQ(c.port, port) << c.url;
        EXPECT_EQ(c.user, user) << c.url;
        EXPECT_EQ(c.password, password) << c.url;
        EXPECT_EQ(c.path, path) << c.url;
    }
}

TEST(EscapeURL, EscapesReservedAndOutsideBytes)
{
    EXPECT_EQ("a%20b%2Fc%E9", EscapeURL("a b/c\xE9"));
    EXPECT_EQ("Az09-._", EscapeURL("Az09-._"));
    EXPECT_EQ("%22%3C%3E%25%5C%5E%5B%5D%60%2B%24%2C%40%3A%3B%2F%21%23%3F%3D%26", EscapeURL("\"<>%\\^[]`+$,@:;/!#?=&"));
    EXPECT_EQ("%7B%7C%7D%7E%7F%00%0A", EscapeURL(std::string("{|}~\x7F\0\n", 7)));
}

TEST(RequestURL, BuiltFromPartsWithUnsafeBytesEscaped)
{
    using LumoInetInternal::BuildRequestURL;
    EXPECT_EQ("http://h:80/", BuildRequestURL("http", "h", 80, "", false));
    EXPECT_EQ("http://h:80/a%20b/c%23d?q=%", BuildRequestURL("http", "h", 80, "a b/c#d?q=%", false));
    EXPECT_EQ("ftp://h:21/d/50%25%3B%3F.zip", BuildRequestURL("ftp", "h", 21, "d/50%;?.zip", true));
    EXPECT_EQ("https://h:443/%C3%A9%0D%0A", BuildRequestURL("https", "h", 443, "\xC3\xA9\r\n", false));
}

TEST(RequestURL, PasswordsAreNotShown)
{
    using LumoInetInternal::RedactURL;
    EXPECT_EQ("ftp://bob:***@host/x", RedactURL("ftp://bob:secret@host/x"));
    EXPECT_EQ("ftp://bob@host/x", RedactURL("ftp://bob@host/x"));
    EXPECT_EQ("http://host/a:b@c", RedactURL("http://host/a:b@c"));
}

TEST(DownloadURL, RefusesBadURLsWithoutTraffic)
{
    LumoDataBufferMemoryDynamic buffer;
    uint64_t size = 7;
    EXPECT_EQ(LUMORESULT_BAD_FORMAT, DownloadURL("gopher://127.0.0.1:1/x", &buffer, 0, nullptr));
    EXPECT_EQ(LUMORESULT_BAD_FORMAT, GetURLFileSize("file://host/etc/passwd", &size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(LUMORESULT_INVALID_ARGUMENT, DownloadURL("http:///x", &buffer, 0, nullptr));
    EXPECT_EQ(LUMORESULT_INVALID_ARGUMENT, DownloadURL("http://:pw@host/x", &buffer, 0, nullptr));
    EXPECT_EQ(LUMORESULT_INVALID_ARGUMENT, DownloadURL("http://host/x", nullptr, 0, nullptr));
}

} // namespace
