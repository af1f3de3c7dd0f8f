#pragma once

// A request header as the server's parser hands it to the request checks,
// made from its text without a socket: "GET / HTTP/1.1\r\nHost: a\r\n".
// Field names get the ids Beast gives them (letter case ignored); values
// lose the blanks at their ends, as the parser's do.

#include <charconv>
#include <string>
#include <string_view>

#include "vimbra_plugin/platform/http/internal/ascii.hpp"
#include "vimbra_plugin/platform/http/internal/request_checks.hpp"

namespace test_support {

struct ParsedHead {
    vimbra_plugin::platform::http::Request Request;
    vimbra_plugin::platform::http::detail::ParsedRequest Parsed;

    ParsedHead() { Parsed.Into = &Request; }
    ParsedHead(const ParsedHead&) = delete;
    ParsedHead& operator=(const ParsedHead&) = delete;

    // The request line and the fields of `text`. The version, and the
    // length from Content-Length or Transfer-Encoding, go into the request
    // as the connection sets them.
    void Parse(std::string_view text) {
        namespace detail = vimbra_plugin::platform::http::detail;
        using detail::FieldId;
        Parsed.Clear();
        const size_t lineEnd = text.find("\r\n");
        const std::string_view line = text.substr(0, lineEnd);
        const size_t space = line.find(' ');
        const size_t lastSpace = line.rfind(' ');
        Request.Method = line.substr(0, space);
        Request.RequestURI = line.substr(space + 1, lastSpace - space - 1);
        Parsed.Version = line.substr(lastSpace + 1) == "HTTP/1.0" ? 10 : 11;
        Request.ProtoMinor = Parsed.Version == 10 ? 0 : 1;
        Request.ContentLength = 0;
        std::string_view rest = lineEnd == std::string_view::npos ? "" : text.substr(lineEnd + 2);
        while (!rest.empty()) {
            const size_t end = rest.find("\r\n");
            const std::string_view field = rest.substr(0, end);
            rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
            const size_t colon = field.find(':');
            const std::string_view name = field.substr(0, colon);
            const std::string_view value = detail::trimBlanks(field.substr(colon + 1));
            FieldId id = FieldId::Other;
            if (detail::equalFold(name, "Host")) id = FieldId::Host;
            if (detail::equalFold(name, "Content-Length")) id = FieldId::ContentLength;
            if (detail::equalFold(name, "Transfer-Encoding")) id = FieldId::TransferEncoding;
            if (detail::equalFold(name, "Connection")) id = FieldId::Connection;
            if (detail::equalFold(name, "Expect")) id = FieldId::Expect;
            if (id == FieldId::ContentLength) {
                std::from_chars(value.data(), value.data() + value.size(), Request.ContentLength);
            }
            if (id == FieldId::TransferEncoding) Request.ContentLength = -1;
            Parsed.AddField(id, name, value);
        }
        Parsed.EndFields();
    }
};

}  // namespace test_support
