// The only translation unit that includes Beast's HTTP parser.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "internal/transport/wss/handshake_internal.h"

namespace brantel::transport::wss {

namespace http = boost::beast::http;

base::Result<std::optional<ParsedHead>> ParseResponseHead(std::string_view bytes, size_t limit) {
  http::response_parser<http::empty_body> parser;
  parser.eager(false);
  // Only the head is wanted: a body (of a refusal) is never read.
  parser.skip(true);
  parser.header_limit(static_cast<std::uint32_t>(limit));
  boost::beast::error_code ec;
  const size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::need_more) {
    if (bytes.size() > limit) return base::Fail("HTTP response header too large");
    return std::nullopt;
  }
  if (ec == http::error::header_limit) return base::Fail("HTTP response header too large");
  if (ec) return base::Fail("malformed HTTP response: " + ec.message());
  if (!parser.is_header_done()) return std::nullopt;
  const auto& msg = parser.get();
  ParsedHead out;
  out.head.status = static_cast<int>(msg.result_int());
  out.head.reason = std::string(msg.reason());
  for (const auto& field : msg)
    out.head.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.size = used;
  return out;
}

}  // namespace brantel::transport::wss
