// The short names the folder's Asio and Beast code writes, declared once: the libraries' namespaces,
// the TCP protocol, and the completion token that hands back (error, result) instead of throwing.
// Only this folder's sources include it; nothing outside http/ sees Beast.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace boost::beast::http {}

namespace sivo::http::beast_short_names {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace sivo::http::beast_short_names
