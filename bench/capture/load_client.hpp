#pragma once
// The capture bench's load generator: a fixed number of requests in flight, each on a connection
// of its own that is kept for the next request while the peer keeps it open, and replaced by a
// new one when the peer closes it. Every row (direct, each reference proxy, ours) goes through
// the same client, so their figures differ only by what sits between it and the server.
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct LoadOptions {
  enum class Route {
    Direct,    // origin-form straight to the server
    Absolute,  // absolute-form to a plain HTTP proxy
    Connect,   // CONNECT through the proxy, then origin-form inside the tunnel
  };
  Route route = Route::Direct;
  uint16_t server_port = 0;  // on 127.0.0.1
  uint16_t proxy_port = 0;
  bool tls = false;     // TLS to the server (inside the tunnel for Connect)
  std::string ca_file;  // what the TLS side trusts
  bool close_each = false;  // "Connection: close" on every request
  int in_flight = 10;
  int threads = 2;
  double seconds = 2;  // requests are started until then; those under way still finish
  std::string expected_body;
};

struct LoadResult {
  uint64_t ok = 0;
  uint64_t failed = 0;  // wrong status or body, or the connection failed mid-exchange
  uint64_t connections = 0;
  uint64_t stale = 0;  // kept connections the peer had closed under the next request (sent again)
  double seconds = 0;
  std::vector<double> latencies_ms;  // of the good ones, from sending (or connecting) to the last body byte
  std::string first_error;
};

LoadResult run_load(const LoadOptions& options);

}  // namespace bench
