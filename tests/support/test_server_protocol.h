// The line protocol between a Windows test and the native test server
// program (see test_server.h). Each line is a command of words separated by
// single spaces, answered by one line: "ok" and its values, or "err" and a
// reason. Text arguments travel as lower-case hex ("-" for empty text), so
// paths and bodies may hold any bytes.
//
//   hello TOKEN                    first line; anything else closes the connection
//   status PATH CODE LOCATION      answer CODE (with Location unless "-")
//   reset PATH BYTES | stall PATH BYTES | extra PATH BYTES
//   body PATH BODY DECLARED        DECLARED is a number or "-" (the body's size)
//   endless PATH DECLARED          DECLARED is a number or "-" (no length sent)
//   header PATH LINE               add a header line to the answers
//   drip PATH BYTES INTERVAL_MS STEP
//   range PATH MODE                MODE is honour, ignore, wrong or refuse
//   silence 0|1
//   sent PATH   -> ok N            body bytes sent for PATH
//   connections -> ok N            connections accepted
//   clear PATH
//   count PATH  -> ok N            total -> ok N
//   heads PATH  -> ok N HEAD...    each head hex-encoded
//   stop        -> ok              after the server has stopped; the program ends
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::test {

std::string hexEncode(std::string_view bytes);
std::optional<std::string> hexDecode(std::string_view text);
std::vector<std::string> splitWords(std::string_view line);

// "https://localhost:PORT/": how both halves of the server are addressed.
std::string localhostURL(int port);

}  // namespace kestrova::test
