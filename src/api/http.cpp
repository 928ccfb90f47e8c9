// The only file of the API tool that speaks to libcurl.
#include "api/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <deque>
#include <thread>

#include "core/panic.hpp"

namespace api {

void CancelToken::fire() {
  std::function<void()> hook;
  {
    std::lock_guard g(mu_);
    if (fired_) return;
    fired_ = true;
    hook = std::move(hook_);
  }
  if (hook) hook();
}

bool CancelToken::fired() const {
  std::lock_guard g(mu_);
  return fired_;
}

void CancelToken::on_fire(std::function<void()> hook) {
  {
    std::lock_guard g(mu_);
    if (!fired_) {
      hook_ = std::move(hook);
      return;
    }
  }
  hook();
}

void CancelToken::clear_hook() {
  std::lock_guard g(mu_);
  hook_ = nullptr;
}

namespace http {

// One transfer: owned jointly by the awaiting coroutine and the loop while it runs.
struct Transfer {
  Hop hop;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  HopResult result;
  bool in_head = true;     // reading a response head
  bool head_done = false;  // the final head has arrived
  bool truncated_stop = false;
  std::coroutine_handle<> waiter;
  core::async::Executor* waiter_ex = nullptr;
  std::atomic<bool> finished{false};

  ~Transfer() {
    if (header_list) curl_slist_free_all(header_list);
  }
};

namespace {

uint16_t parse_status(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  int v = 0, digits = 0;
  for (size_t i = sp + 1; i < line.size() && digits < 3; ++i, ++digits) {
    if (line[i] < '0' || line[i] > '9') return 0;
    v = v * 10 + (line[i] - '0');
  }
  return digits == 3 ? static_cast<uint16_t>(v) : 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (t->head_done) return n;  // trailers
  if (t->in_head && line.rfind("HTTP/", 0) == 0) {
    t->result.status = parse_status(line);
    t->result.headers.clear();
    return n;
  }
  if (line.empty()) {
    // 1xx heads are interim: the final one follows.
    if (t->result.status >= 200 || t->result.status == 101 || t->result.status == 0) {
      t->head_done = true;
      t->in_head = false;
      t->result.head_at = std::chrono::steady_clock::now();
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous value.
    if (!t->result.headers.empty()) {
      auto& v = t->result.headers.back().second;
      v += ' ';
      size_t i = line.find_first_not_of(" \t");
      v += line.substr(i);
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->result.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  size_t room = t->hop.body_limit - std::min(t->hop.body_limit, t->result.body.size());
  if (n <= room) {
    t->result.body.append(data, n);
    return n;
  }
  t->result.body.append(data, room);
  t->result.truncated = true;
  t->truncated_stop = true;
  return CURL_WRITEFUNC_ERROR;
}

// The loop: one thread, one multi handle; other threads hand it work through a queue.
class Loop {
 public:
  Loop() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    if (!multi_) core::panic("building the direct HTTP client failed");
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 32L);
    thread_ = std::thread([this] { run(); });
    thread_.detach();  // lives to the end of the process
  }

  void start(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard g(mu_);
      adds_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  void cancel(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard g(mu_);
      cancels_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void complete(const std::shared_ptr<Transfer>& t) {
    if (t->finished.exchange(true)) return;
    auto h = std::exchange(t->waiter, {});
    core::async::resume_on(t->waiter_ex, h);
  }

  void finish(const std::shared_ptr<Transfer>& t, CURLcode rc) {
    auto& r = t->result;
    std::string text = t->errbuf[0] ? std::string(t->errbuf) : curl_easy_strerror(rc);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t->truncated_stop)) {
      r.outcome = t->head_done ? HopResult::Outcome::Done : HopResult::Outcome::FailedBeforeHead;
      if (!t->head_done) r.error = "the server sent no response head";
    } else if (!t->head_done) {
      r.outcome = rc == CURLE_OPERATION_TIMEDOUT ? HopResult::Outcome::Timeout : HopResult::Outcome::FailedBeforeHead;
      r.error = text;
    } else {
      r.outcome = HopResult::Outcome::FailedInBody;
      r.error = text;
      r.body.clear();
    }
    complete(t);
  }

  void detach(const std::shared_ptr<Transfer>& t) {
    curl_multi_remove_handle(multi_, t->easy);
    // Handles are kept for the next transfers: building one costs more than the exchange itself.
    if (spare_.size() < kSpareHandles) {
      curl_easy_reset(t->easy);
      spare_.push_back(t->easy);
    } else {
      curl_easy_cleanup(t->easy);
    }
    t->easy = nullptr;
    running_.erase(std::remove(running_.begin(), running_.end(), t), running_.end());
  }

  void add(const std::shared_ptr<Transfer>& t) {
    if (t->finished) return;  // cancelled before it started
    CURL* e = nullptr;
    if (!spare_.empty()) {
      e = spare_.back();
      spare_.pop_back();
    } else {
      e = curl_easy_init();
    }
    if (!e) {
      t->result.outcome = HopResult::Outcome::FailedBeforeHead;
      t->result.error = "out of memory";
      complete(t);
      return;
    }
    t->easy = e;
    const Hop& hop = t->hop;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, hop.timeout.count())));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef PELDA_TEST_TRUST
    // Test builds only: the test servers' certificate authority (see docs/testing.md).
    if (const char* ca = std::getenv("PELDA_TEST_CA_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
#endif
    // The proxy is always ours to choose: an empty one keeps libcurl from reading the environment.
    if (hop.proxy) {
      curl_easy_setopt(e, CURLOPT_PROXY, hop.proxy->url.c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
      if (!hop.proxy->username.empty() || !hop.proxy->password.empty()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, hop.proxy->username.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, hop.proxy->password.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      }
      curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
      bool tunnel = hop.url.rfind("https:", 0) == 0;
      curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L);
      // libcurl would drop an empty query from the absolute form; the target goes out as built.
      if (!tunnel) curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, hop.url.c_str());
      if (!hop.proxy->reuse) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    }
    // Headers exactly as built: libcurl's own Accept, Content-Type and Expect are switched off,
    // and an empty value is written in libcurl's "name;" form.
    bool has_content_type = false, has_accept = false;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : hop.headers) {
      if (name == "content-type") has_content_type = true;
      if (name == "accept") has_accept = true;
      std::string line = value.find_first_not_of(" \t") == std::string::npos ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
    if (!has_accept) list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Expect:");
    t->header_list = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(e, CURLOPT_PROXYHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));

    if (hop.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (hop.body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body->data());
      }
      if (hop.method != "GET" || hop.body) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      curl_easy_cleanup(e);
      // (not returned to the spares: its state is unknown)
      t->easy = nullptr;
      t->result.outcome = HopResult::Outcome::FailedBeforeHead;
      t->result.error = "the transfer could not be started";
      complete(t);
      return;
    }
    running_.push_back(t);
  }

  void run() {
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> adds, cancels;
      {
        std::lock_guard g(mu_);
        adds.swap(adds_);
        cancels.swap(cancels_);
      }
      for (auto& t : cancels) {
        if (t->finished) continue;  // its waiter may be reading the result already
        // Removing a transfer that is under way closes its connection.
        if (t->easy) detach(t);
        t->result.outcome = HopResult::Outcome::Cancelled;
        complete(t);
      }
      for (auto& t : adds) add(t);
      int still = 0;
      curl_multi_perform(multi_, &still);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        CURLcode rc = msg->data.result;
        auto it = std::find_if(running_.begin(), running_.end(), [&](const auto& p) { return p.get() == raw; });
        if (it == running_.end()) continue;
        auto t = *it;
        detach(t);
        finish(t, rc);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::shared_ptr<Transfer>> adds_, cancels_;
  // Touched by the loop thread only.
  static constexpr size_t kSpareHandles = 16;
  std::vector<std::shared_ptr<Transfer>> running_;
  std::vector<CURL*> spare_;
};

// The shared client, built once on first use.
Loop& loop() {
  static Loop* l = new Loop();  // never destroyed: its thread runs to the end of the process
  return *l;
}

}  // namespace

Exchange::Exchange(Hop hop, std::shared_ptr<CancelToken> token) : hop_(std::move(hop)), token_(std::move(token)) {}

void Exchange::await_suspend(std::coroutine_handle<> h) {
  auto t = std::make_shared<Transfer>();
  t->hop = std::move(hop_);
  t->waiter = h;
  t->waiter_ex = core::async::current_executor();
  transfer_ = t;
  auto token = token_;
  auto& l = loop();
  std::weak_ptr<Transfer> weak = t;
  l.start(std::move(t));
  // From here on the awaiting coroutine may already run again on another thread: only locals.
  token->on_fire([weak, &l] {
    if (auto started = weak.lock()) l.cancel(started);
  });
}

HopResult Exchange::await_resume() {
  token_->clear_hook();
  if (token_->fired()) transfer_->result.outcome = HopResult::Outcome::Cancelled;
  return std::move(transfer_->result);
}

}  // namespace http
}  // namespace api
