// Asio's TLS streams: an object of its own, so that programs without TLS do not pull in OpenSSL.
#include <boost/asio/ssl/impl/src.hpp>
