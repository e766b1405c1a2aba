#pragma once
// URL helpers of the internet client: the splitter with its default ports and scheme inference,
// the escaper, and the builders of the addresses handed to the internet layer.
//
// A URL is taken apart as  scheme://user:password@host:port/path . The user part is looked for
// only before the first "/" after the scheme, so an "@" inside a path stays part of the path.

#include <cstdint>
#include <string>

#include "lumo/buffers/LumoResult.h"

// Splits url into its parts; the outputs are filled in all cases. LUMORESULT_INVALID_ARGUMENT when
// the host is empty or a password is given without a user; else LUMORESULT_OK. The port is the
// decimal value of the port text (0 when there is none); the scheme is lowered to lower case.
LUMORESULT ParseURL(const std::string& url, std::string& scheme, std::string& host, int& port, std::string& user,
                    std::string& password, std::string& path);

// Fills in an empty scheme from the port (21 ftp, 80 http, 443 https) or from the host's first
// letters; LUMORESULT_INVALID_ARGUMENT when it had to fall back to "http" by guessing.
LUMORESULT GetSchemeForPort(std::string& scheme, const std::string& host, int port);

// A port below 1 becomes the scheme's default (http 80, https 443, ftp 21);
// LUMORESULT_INVALID_ARGUMENT for another scheme (the port is then left alone).
LUMORESULT GetDefaultPort(const std::string& scheme, int& port);

// Every byte outside 0x21..0x7A and every reserved character becomes "%XX" (upper-case hex).
std::string EscapeURL(const std::string& text);

// True when the machine has a network connection other than loopback.
bool IsInternetConnected();

namespace LumoInetInternal
{
// The address the internet layer is given: scheme://host:port/ and the path, with spaces, control
// bytes, "#" and bytes 0x80 and above escaped. With literalPath (FTP file names) "%", ";" and "?"
// are escaped too, so that the name reaches the server as written.
std::string BuildRequestURL(const std::string& scheme, const std::string& host, int port, const std::string& path,
                            bool literalPath);

// The URL for diagnostics: a password inside it is replaced by "***".
std::string RedactURL(const std::string& url);
} // namespace LumoInetInternal
