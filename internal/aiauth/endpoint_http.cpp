// The only translation unit of the endpoint client that includes Beast.
#include "internal/aiauth/endpoint_http_internal.h"

#include <optional>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

namespace brantel::aiauth {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// Beast's synchronous stream over our blocking reader and writer. End of
// stream is net::error::eof, as Beast expects; any other failure keeps our
// own error for the caller and shows Beast a generic code.
class SyncStream {
 public:
  SyncStream(base::Reader& in, base::Writer& out) : in_(in), out_(out) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      // Fills only the first non-empty buffer, from one Read, and returns its byte count; Beast
      // calls read_some again until it has enough. A sequence of only empty buffers returns 0 with
      // no error.
      if (b.size() == 0) continue;
      auto n = in_.Read(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
      if (n) return *n;
      // Beast must see net::error::eof to tell a clean end from a cut-off message. Any other
      // reader error is kept in failure_ and shown as connection_aborted, so errorFor can return
      // the original error.
      if (base::Is(n.error(), base::ErrEOF())) {
        ec = net::error::eof;
      } else {
        failure_ = n.error();
        ec = net::error::connection_aborted;
      }
      return 0;
    }
    return 0;
  }
  // Beast's synchronous stream traits ask for both overloads; postJSON itself only uses the
  // error_code ones.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = out_.Write(std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), b.size()));
      // A short count is accepted: Beast's write loop sends whatever is left.
      if (n) return *n;
      failure_ = n.error();
      ec = net::error::connection_aborted;
      return 0;
    }
    return 0;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Our own error behind `ec`, or one made of Beast's text.
  base::Error errorFor(const error_code& ec, std::string_view what) const {
    // failure_ is used only when connection_aborted came from this stream. A connection_aborted
    // without a stored failure falls through to Beast's text.
    if (failure_ && ec == net::error::connection_aborted) return *failure_;
    // An end of stream inside a message, for example Content-Length 10 with only 2 body bytes,
    // becomes ErrUnexpectedEOF.
    if (ec == net::error::eof || ec == http::error::partial_message) return base::ErrUnexpectedEOF();
    return base::Error(std::string(what) + ": " + ec.message());
  }

 private:
  base::Reader& in_;
  base::Writer& out_;
  std::optional<base::Error> failure_;
};

base::Error transportFailure(const base::Error& cause) {
  // Keeps the cause's text and attaches the HTTPTransportFailure marker, which callers test for.
  return base::Error::WithPayload(cause.Text(), HTTPTransportFailure{}, &cause);
}

bool isRedirect(unsigned status) {
  // 300 and 304 are not treated as redirects.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

base::Result<HTTPReply> postJSON(base::Reader& in, base::Writer& out, std::string_view host,
                                 std::string_view target, const std::string& body, std::size_t limit) {
  SyncStream stream(in, out);
  // 11 means HTTP/1.1.
  http::request<http::string_body> req{http::verb::post, std::string(target), 11};
  req.set(http::field::host, std::string(host));
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  // Sets Content-Length from the body's size.
  req.prepare_payload();
  error_code ec;
  http::write(stream, req, ec);
  if (ec) return base::Fail(transportFailure(stream.errorFor(ec, "write request")));

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A declared Content-Length above limit already fails in read_header with body_limit. A body of
  // exactly limit bytes is accepted.
  parser.body_limit(limit);
  http::read_header(stream, buffer, parser, ec);
  const bool head = parser.is_header_done();
  // Checked before ec, so a 3xx with a Location is reported as a redirect even if reading the head
  // also set an error.
  if (head && isRedirect(parser.get().result_int()) &&
      parser.get().find(http::field::location) != parser.get().end())
    return base::Fail(transportFailure(base::Error("AI endpoint cannot redirect")));
  // A plain error, with no transport marker.
  if (ec == http::error::body_limit) return base::Fail("AI response exceeds limit");
  if (ec || !head) return base::Fail(transportFailure(stream.errorFor(ec, "read response head")));

  // The same buffer is reused, because it may already hold body bytes that arrived with the head.
  http::read(stream, buffer, parser, ec);
  if (ec == http::error::body_limit) return base::Fail("AI response exceeds limit");
  // Not wrapped: a failure once a valid head has been read is not a transport failure.
  if (ec) return base::Fail(stream.errorFor(ec, "read response body"));
  HTTPReply reply;
  // The status is returned unchecked. A 500 with a body still comes back as a reply.
  reply.status = static_cast<int>(parser.get().result_int());
  reply.body = std::move(parser.get().body());
  return reply;
}

}  // namespace brantel::aiauth
