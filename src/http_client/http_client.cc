#include "http_client/http_client.h"

#include <absl/status/status.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "http_client/url.h"
#include "util/openssl_ptr.h"

namespace vigil {
namespace {

using Steady = std::chrono::steady_clock;

// Hops after the first request; a longer chain fails.
constexpr int kMaxRedirects = 10;
// How often the watchdog shuts the socket again after the deadline, in case the library
// was still connecting (it only cuts a socket that is in use) when it first tried.
constexpr auto kWatchdogRepeat = std::chrono::milliseconds(20);
constexpr auto kLibraryMargin = std::chrono::milliseconds(250);

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Cuts the exchange of `client` when the deadline passes: the library's own time limits
// apply to each read or write, not to the whole, so a server that trickles could hold the
// caller far longer. The watchdog thread ends with the object.
class Watchdog {
 public:
  Watchdog(httplib::Client& client, Steady::time_point deadline)
      : thread_([this, &client, deadline](std::stop_token stop) {
          std::unique_lock lk(mu_);
          cv_.wait_until(lk, stop, deadline, [] { return false; });
          if (stop.stop_requested()) return;
          expired_ = true;
          while (true) {
            lk.unlock();
            client.stop();
            lk.lock();
            cv_.wait_for(lk, stop, kWatchdogRepeat, [] { return false; });
            if (stop.stop_requested()) return;
          }
        }) {}

  bool expired() {
    std::lock_guard lk(mu_);
    return expired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool expired_ = false;
  std::jthread thread_;  // last: started when the rest is ready, joined first
};

std::chrono::milliseconds Remaining(Steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
  return std::max(left, std::chrono::milliseconds(1));
}

template <class Rep, class Period>
void SplitTimeout(std::chrono::duration<Rep, Period> d, time_t& sec, time_t& usec) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  sec = static_cast<time_t>(us / 1'000'000);
  usec = static_cast<time_t>(us % 1'000'000);
}

class LibHttpClient : public HttpClient {
 public:
  absl::StatusOr<HttpResponse> Send(const HttpRequest& request) override { return Exchange(request, nullptr); }

  absl::StatusOr<HttpResponse> Fetch(const HttpRequest& request,
                                     const std::function<bool(std::string_view piece)>& sink) override {
    return Exchange(request, &sink);
  }

 private:
  absl::StatusOr<HttpResponse> Exchange(const HttpRequest& request, const std::function<bool(std::string_view)>* sink) {
    const std::string& asked = request.url;
    if (request.method != "GET" && request.method != "POST") {
      return absl::InvalidArgumentError("method " + request.method + " is not supported (" + asked + ")");
    }
    if (request.timeout <= std::chrono::milliseconds::zero()) {
      return absl::DeadlineExceededError("request to " + asked + " has no time left");
    }
    absl::StatusOr<HttpUrl> url = ParseHttpUrl(asked);
    if (!url.ok()) return url.status();
    const Steady::time_point deadline =
        request.timeout == HttpRequest::kNoLimit ? Steady::time_point::max() : Steady::now() + request.timeout;
    std::string method = request.method;
    for (int hop = 0;; ++hop) {
      HopResult r = OneHop(*url, method, request, sink, deadline);
      if (!r.status.ok()) return r.status;
      if (!request.follow_redirects || !IsRedirect(r.response.status) || r.location.empty()) return r.response;
      if (hop == kMaxRedirects) {
        return absl::UnavailableError("request to " + asked + ": stopped after " + std::to_string(kMaxRedirects) +
                                      " redirects");
      }
      absl::StatusOr<HttpUrl> next = ResolveLocation(*url, r.location);
      if (!next.ok()) {
        return absl::UnavailableError("request to " + asked +
                                      ": bad redirect: " + std::string(next.status().message()));
      }
      url = std::move(next);
      // As browsers do: a POST answered by 301, 302 or 303 is followed by a GET.
      if (method == "POST" && r.response.status != 307 && r.response.status != 308) method = "GET";
    }
  }

  struct HopResult {
    absl::Status status;
    HttpResponse response;
    std::string location;
  };

  HopResult OneHop(const HttpUrl& url, const std::string& method, const HttpRequest& request,
                   const std::function<bool(std::string_view)>* sink, Steady::time_point deadline) {
    HopResult out;
    const std::string text = url.Text();
    if (Steady::now() >= deadline) {
      out.status = absl::DeadlineExceededError("request to " + text + " did not complete within " +
                                               std::to_string(request.timeout.count()) + " ms");
      return out;
    }
    httplib::Client client(url.Origin());
    if (!client.is_valid()) {
      out.status = absl::InvalidArgumentError("invalid URL \"" + text + "\"");
      return out;
    }
    // The library's limits lie a little past the deadline, so that the watchdog, which
    // knows the reason, is the one that ends a stalled exchange.
    const bool unlimited = deadline == Steady::time_point::max();
    const auto left = unlimited ? HttpRequest::kStallLimit : Remaining(deadline) + kLibraryMargin;
    time_t sec, usec;
    SplitTimeout(left, sec, usec);
    client.set_connection_timeout(sec, usec);
    client.set_read_timeout(sec, usec);
    client.set_write_timeout(sec, usec);
    client.set_follow_location(false);
    client.set_keep_alive(false);
    if (url.scheme == "https") {
      client.enable_server_certificate_verification(true);
      if (!request.trusted_ca_pem.empty()) {
        // The library loads the system's CAs into the store it is given (it verifies with
        // the default paths when it has no file or directory), so both are trusted. The
        // client's TLS context takes the store over.
        openssl::StorePtr store(X509_STORE_new());
        if (!store || openssl::AddCertificates(store.get(), request.trusted_ca_pem) == 0) {
          out.status = absl::InvalidArgumentError("request to " + text + ": no certificate in the trusted CAs");
          return out;
        }
        client.set_ca_cert_store(store.release());
      }
    }

    httplib::Request req;
    req.method = method;
    req.path = url.target;
    if (method == "POST") {
      req.body = request.body;
      if (!request.content_type.empty()) req.set_header("Content-Type", request.content_type);
    }
    bool too_big = false, sink_refused = false, to_sink = false;
    size_t taken = 0;
    req.response_handler = [&](const httplib::Response& head) {
      to_sink = sink != nullptr && head.status == 200;
      if (head.has_header("Content-Length")) {
        const std::string& len = head.get_header_value("Content-Length");
        if (len.size() > 19 || std::stoull("0" + len) > request.max_body_bytes) {
          too_big = true;
          return false;
        }
      }
      return true;
    };
    req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      if (n > request.max_body_bytes - taken) {
        too_big = true;
        return false;
      }
      taken += n;
      if (to_sink) {
        if (!(*sink)(std::string_view(data, n))) {
          sink_refused = true;
          return false;
        }
      } else {
        out.response.body.append(data, n);
      }
      return true;
    };

    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    bool ok;
    bool expired;
    if (unlimited) {
      ok = client.send(req, res, err);
      expired = false;
    } else {
      Watchdog watchdog(client, deadline);
      ok = client.send(req, res, err);
      expired = watchdog.expired();
    }
    if (too_big) {
      out.status = absl::ResourceExhaustedError("answer of " + text + " is larger than " +
                                                std::to_string(request.max_body_bytes) + " bytes");
    } else if (sink_refused) {
      out.status = absl::CancelledError("download of " + text + " was cancelled by its receiver");
    } else if (expired || (!ok && Steady::now() >= deadline)) {
      out.status = absl::DeadlineExceededError("request to " + text + " did not complete within " +
                                               std::to_string(request.timeout.count()) + " ms");
    } else if (!ok && err == httplib::Error::SSLServerVerification) {
      // The library checks the chain with OpenSSL and the name itself after it.
      const long verify = client.get_openssl_verify_result();
      out.status = absl::UnavailableError("request to " + text + " failed: the server's certificate is refused: " +
                                          (verify == X509_V_OK ? std::string("it does not name the host")
                                                               : std::string(X509_verify_cert_error_string(verify))));
    } else if (!ok) {
      out.status = absl::UnavailableError("request to " + text + " failed: " + httplib::to_string(err));
    }
    if (!out.status.ok()) return out;
    out.response.status = res.status;
    if (IsRedirect(res.status)) {
      out.location = res.get_header_value("Location");
      if (request.follow_redirects && !out.location.empty()) out.response.body.clear();
    }
    return out;
  }
};

}  // namespace

HttpClient& DefaultHttpClient() {
  static LibHttpClient* client = new LibHttpClient;  // never destroyed: tasks may use it at exit
  return *client;
}

}  // namespace vigil
