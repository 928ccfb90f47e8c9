// Speed and memory of the desktop shell, side by side in one run with a minimal WebKitGTK program
// (minimal_webkit.cpp) under one private X server: main window mapped, first screen painted, a
// tool window painted after `open_tool_window` (through the automation transport), private and
// resident memory of every process (the back end and its web processes) with 0, 1 and 7 tool
// windows open, and CPU time over an idle period. A window counts as painted once it shows more
// than 600 colours, as in the desktop page tests. A benchmark: it prints numbers and checks nothing.
//
//   shell_bench [--idle SECONDS] [--runs N] [--app BIN] [--minimal BIN] [--trace 1] [--smaps DIR]
//
// --trace 1 also prints, for the run with tool windows, the shell's steps of each window (created,
// loaded, assets served) and the page's own timings beside the bench's requests and paints, in
// milliseconds from the first request. --smaps DIR keeps each process's smaps at every memory
// reading (the minimal program's as "alone" too, overwritten by the shell's last start-up).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "process.hpp"
#include "support/loopback_client.hpp"
#include "support/temp_dir.hpp"
// Last: Xlib's macros (Bool, Status) clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using core::json::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kPaintedColours = 600;
constexpr auto kLimit = 30s;
constexpr auto kSettle = 3s;  // after the paint, before memory is read

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The monotonic clock in milliseconds, as the shell stamps its trace.
double now_ms() { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); }

// The shell's trace lines ("trace <ms> <what>") and the bench's own, by time, from `start` on.
void print_trace(const std::string& stderr_path, std::vector<std::pair<double, std::string>> events, double start) {
  std::ifstream in(stderr_path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("trace ", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    double at = 0;
    fields >> at;
    std::string rest;
    std::getline(fields, rest);
    // A page entry carries its own time range: sort it by its start.
    events.emplace_back(at, rest);
    if (auto p = rest.find(" page "); p != std::string::npos) {
      std::istringstream page(rest.substr(p + 6));
      std::string type, range, name;
      page >> type >> range;
      std::getline(page >> std::ws, name);
      const double from = std::atof(range.c_str()), to = std::atof(range.substr(range.find("..") + 2).c_str());
      char text[256];
      std::snprintf(text, sizeof text, "%s page %s %s, %.0f ms", rest.substr(0, p).c_str(), type.c_str(),
                    name.c_str(), to - from);
      events.back() = {from, text};
    }
  }
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::printf("\n  trace, ms from the first open_tool_window:\n");
  for (const auto& [at, what] : events) {
    if (at >= start) std::printf("  %8.1f %s\n", at - start, what.c_str());
  }
}

// Top-level windows as they are mapped, and their colour counts, on a connection of its own.
class Watcher {
 public:
  explicit Watcher(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_) XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
  }
  ~Watcher() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool connected() const { return dpy_ != nullptr; }

  // The next top-level window mapped from now on (popups left out).
  std::optional<Window> next_mapped(Clock::time_point until) {
    while (Clock::now() < until) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == MapNotify && !e.xmap.override_redirect && e.xmap.event == DefaultRootWindow(dpy_)) {
          return e.xmap.window;
        }
      }
      ::usleep(2000);
    }
    return std::nullopt;
  }
  // A black window over the whole screen, under the next window to map: without a window manager
  // nothing paints a new window's area, so its first pictures would show the window below.
  void cover() {
    if (!cover_) {
      XSetWindowAttributes a{};
      a.override_redirect = True;
      a.background_pixel = BlackPixel(dpy_, DefaultScreen(dpy_));
      cover_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, DisplayWidth(dpy_, DefaultScreen(dpy_)),
                             DisplayHeight(dpy_, DefaultScreen(dpy_)), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &a);
      XMapWindow(dpy_, cover_);
    }
    XRaiseWindow(dpy_, cover_);
    XClearWindow(dpy_, cover_);
    XSync(dpy_, False);
  }

  void drain() {
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
    }
  }

  int colours(Window w) {
    XRaiseWindow(dpy_, w);  // no window manager: windows overlap
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable) return 0;
    XImage* img = XGetImage(dpy_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return 0;
    std::vector<uint64_t> seen((1u << 24) / 64);
    int n = 0;
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        uint32_t p = XGetPixel(img, x, y) & 0xffffff;
        uint64_t bit = uint64_t{1} << (p & 63);
        if (!(seen[p >> 6] & bit)) {
          seen[p >> 6] |= bit;
          ++n;
        }
      }
    }
    XDestroyImage(img);
    return n;
  }

  // Milliseconds from t0 until the window shows a painted page, or none within the limit.
  std::optional<double> painted(Window w, Clock::time_point t0) {
    for (auto until = Clock::now() + kLimit; Clock::now() < until;) {
      const int n = colours(w);
      if (std::getenv("SHELL_BENCH_TRACE")) std::fprintf(stderr, "%6.0f ms: %d colours\n", ms_since(t0), n);
      if (n > kPaintedColours) return ms_since(t0);
      ::usleep(10000);
    }
    return std::nullopt;
  }

 private:
  ::Display* dpy_;
  Window cover_ = 0;
};

// Every process of the program: the started one and all its descendants.
std::vector<pid_t> family(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    ::closedir(d);
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == out[i]) out.push_back(pid);
    }
  }
  return out;
}

struct Memory {
  double private_mib = 0, rss_mib = 0;
  int processes = 0;
  std::string by_process;  // "name private/resident" of each process
};

std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// --smaps DIR: each reading also keeps every process's /proc/PID/smaps as DIR/<stage>-<name>.smaps.
std::string smaps_dir;

Memory memory(pid_t root, const char* stage = nullptr) {
  Memory m;
  for (pid_t pid : family(root)) {
    if (stage && !smaps_dir.empty()) {
      std::ifstream from("/proc/" + std::to_string(pid) + "/smaps");
      std::ofstream to(smaps_dir + "/" + stage + "-" + process_name(pid) + ".smaps");
      to << from.rdbuf();
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    std::getline(in, key);  // the address range of the rollup
    long kib = 0;
    bool any = false;
    double priv = 0, rss = 0;
    while (in >> key >> kib) {
      if (key == "Rss:") rss += kib / 1024.0;
      if (key == "Private_Clean:" || key == "Private_Dirty:") priv += kib / 1024.0;
      any = true;
      std::string unit;
      in >> unit;
    }
    m.processes += any;
    m.private_mib += priv;
    m.rss_mib += rss;
    if (any) {
      char part[96];
      std::snprintf(part, sizeof part, "%s%s %.0f/%.0f", m.by_process.empty() ? "" : ", ", process_name(pid).c_str(),
                    priv, rss);
      m.by_process += part;
    }
  }
  return m;
}

// CPU seconds (user and system) of the program's processes so far.
double cpu_seconds(pid_t root) {
  double ticks = 0;
  for (pid_t pid : family(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 13; ++i) rest >> field;  // state .. cmajflt
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    ticks += utime + stime;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Idle {
  double percent = -1;
  double waited_s = 0;  // from the call to the start of the idle period
  bool settled = false;
};

// Waits until a stretch passes with the program under `percent` of a core; false if it never did
// within `max_wait`.
bool settle(pid_t root, std::chrono::milliseconds stretch, double percent, std::chrono::seconds max_wait) {
  for (const auto start = Clock::now(); Clock::now() - start < max_wait;) {
    const double before = cpu_seconds(root);
    std::this_thread::sleep_for(stretch);
    if (100.0 * (cpu_seconds(root) - before) / std::chrono::duration<double>(stretch).count() < percent) return true;
  }
  return false;
}

// Percent of one core the program used while nobody touched it. The period starts once start-up
// has settled (a 2 s stretch under 1 % of a core, waited for up to 30 s), so that it does not
// measure start-up's tail; the output says how long that took.
Idle idle_cpu(pid_t root, int seconds) {
  Idle out;
  const auto start = Clock::now();
  out.settled = settle(root, 2s, 1.0, 30s);
  out.waited_s = std::chrono::duration<double>(Clock::now() - start).count();
  const double before = cpu_seconds(root);
  const auto t0 = Clock::now();
  ::sleep(static_cast<unsigned>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  out.percent = 100.0 * (cpu_seconds(root) - before) / wall;
  return out;
}

std::string idle_start(const Idle& idle) {
  char text[96];
  // Memory is read kSettle after the paint, then the settling starts.
  std::snprintf(text, sizeof text, "began %.0f s after the paint%s",
                idle.waited_s + std::chrono::duration<double>(kSettle).count(),
                idle.settled ? "" : ", start-up never settled under 1 %");
  return text;
}

std::vector<std::string> fresh_env(const std::string& display, const std::string& home) {
  // No session bus and a cloud address that leads nowhere: the run stays on this machine.
  return {"DISPLAY=" + display, "GDK_BACKEND=x11", "WAYLAND_DISPLAY=", "HOME=" + home,
          "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
          "XDG_CACHE_HOME=" + home + "/cache", "PELDA_DB_PATH=" + home + "/local.db",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus", "PELDA_API_BASE_URL=http://127.0.0.1:9",
          "PELDA_UPDATE_ENDPOINT=https://127.0.0.1:9/latest.json", "NO_AT_BRIDGE=1", "LANG=C.UTF-8",
          "LANGUAGE=", "LC_ALL="};
}

struct Side {
  double mapped = -1, painted = -1;
  Idle idle;
  Memory alone;
};

// Starts a program, waits for its first window to map and paint, reads memory once it settled.
bool start_and_paint(e2e::Process& p, Watcher& screen, Clock::time_point t0, Side& side, Window& main) {
  auto w = screen.next_mapped(Clock::now() + kLimit);
  if (!w) return false;
  side.mapped = ms_since(t0);
  main = *w;
  auto painted = screen.painted(*w, t0);
  if (!painted) return false;
  side.painted = *painted;
  std::this_thread::sleep_for(kSettle);
  side.alone = memory(p.pid(), "alone");
  return true;
}

std::optional<Value> automation_file(const std::string& path, e2e::Process& p) {
  for (auto until = Clock::now() + kLimit; Clock::now() < until && p.running(); ::usleep(50000)) {
    std::ifstream in(path);
    auto v = core::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    if (v && v->is_object()) return *v;
  }
  return std::nullopt;
}

void print_memory(const char* what, const Memory& m, const Memory& base) {
  std::printf("  %-34s private %7.1f MiB  resident %7.1f MiB  processes %d  (private %.2fx, resident %.2fx the main "
              "window alone)\n",
              what, m.private_mib, m.rss_mib, m.processes, m.private_mib / base.private_mib, m.rss_mib / base.rss_mib);
  std::printf("    by process, private/resident MiB: %s\n", m.by_process.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int idle = 60, runs = 3;
  bool trace = false;
  std::string app = PELDA_APP_BIN, minimal = PELDA_MINIMAL_BIN;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--idle") idle = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--app") app = argv[i + 1];
    else if (a == "--minimal") minimal = argv[i + 1];
    else if (a == "--trace") trace = std::atoi(argv[i + 1]) != 0;
    else if (a == "--smaps") smaps_dir = argv[i + 1];
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  e2e::Display display;
  if (display.name().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  Watcher screen(display.name());
  if (!screen.connected()) return 1;
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("desktop shell against a minimal WebKitGTK program, idle period %d s, load average %.1f\n", idle, load[0]);

  // Start-up alternates between the two programs; the medians count. The last minimal run also
  // gives its memory and idle CPU.
  Side ref;
  std::vector<double> ref_mapped, ref_painted, shell_mapped, shell_painted;
  for (int run = 0; run < runs; ++run) {
    testing_support::TempDir home;
    const auto t0 = Clock::now();
    e2e::Process p({minimal}, fresh_env(display.name(), home.path().string()), "/dev/null");
    Window w{};
    if (!start_and_paint(p, screen, t0, ref, w)) {
      std::fprintf(stderr, "the minimal program did not paint\n");
      return 1;
    }
    ref_mapped.push_back(ref.mapped);
    ref_painted.push_back(ref.painted);
    if (run + 1 == runs) ref.idle = idle_cpu(p.pid(), idle);
    p.stop();
    screen.drain();
    if (run + 1 == runs) break;  // the shell's last start-up is the long run below
    testing_support::TempDir shell_home;
    const auto t1 = Clock::now();
    e2e::Process app_run({app}, fresh_env(display.name(), shell_home.path().string()), "/dev/null");
    Side s;
    if (!start_and_paint(app_run, screen, t1, s, w)) {
      std::fprintf(stderr, "the launcher did not paint\n");
      return 1;
    }
    shell_mapped.push_back(s.mapped);
    shell_painted.push_back(s.painted);
    app_run.stop();
    screen.drain();
  }

  Side shell;
  Memory one, seven;
  // Memory once each tool window had settled (read before the next is asked for); between
  // readings only the time the application takes to settle goes by, as without them.
  std::vector<std::pair<const char*, Memory>> each;
  Idle idle_seven;
  std::vector<double> tool_paint;
  std::vector<std::pair<double, std::string>> events;
  {
    testing_support::TempDir home;
    const std::string file = (home.path() / "automation.json").string();
    const auto t0 = Clock::now();
    auto env = fresh_env(display.name(), home.path().string());
    if (trace) env.push_back("PELDA_SHELL_TRACE=1");
    e2e::Process p({app, "--automation", file}, env, (home.path() / "stderr.txt").string());
    Window main{};
    if (!start_and_paint(p, screen, t0, shell, main)) {
      std::fprintf(stderr, "the launcher did not paint\n");
      return 1;
    }
    shell_mapped.push_back(shell.mapped);
    shell_painted.push_back(shell.painted);
    shell.idle = idle_cpu(p.pid(), idle);
    auto automation = automation_file(file, p);
    if (!automation) {
      std::fprintf(stderr, "no automation file\n");
      return 1;
    }
    const auto port = (*automation)["port"].get<uint16_t>();
    testing_support::Client page(port);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    if (!page.connected() || page.request(testing_support::upgrade(host, "http://" + host)) != 101) return 1;
    page.send_text(core::json::to_text(Value{{"type", "auth"}, {"token", (*automation)["tokens"]["main"]}}));
    page.next_json();
    int64_t id = 0;
    constexpr const char* kTools[] = {"json", "markdown", "api", "database", "network", "developer", "ssh"};
    for (const char* tool : kTools) {
      // A user opens a tool from a launcher at rest: the last window's start-up is over first.
      if (id > 0 && !settle(p.pid(), 1s, 3.0, 10s)) std::printf("  (the application did not settle before %s)\n", tool);
      if (id > 1) each.emplace_back(kTools[id - 1], memory(p.pid()));
      screen.cover();
      screen.drain();
      const auto t1 = Clock::now();
      events.emplace_back(now_ms(), std::string("bench open_tool_window ") + tool);
      page.send_text(core::json::to_text(
          Value{{"type", "invoke"}, {"id", ++id}, {"cmd", "open_tool_window"}, {"args", {{"toolId", tool}}}}));
      auto w = screen.next_mapped(Clock::now() + kLimit);
      auto painted = w ? screen.painted(*w, t1) : std::nullopt;
      if (!painted) {
        std::fprintf(stderr, "the %s window did not paint\n", tool);
        return 1;
      }
      tool_paint.push_back(*painted);
      events.emplace_back(now_ms(), std::string("bench painted ") + tool);
      std::printf("  tool window %-10s painted %6.0f ms after open_tool_window\n", tool, *painted);
      if (id == 1) {
        std::this_thread::sleep_for(kSettle);
        one = memory(p.pid(), "one");
        each.emplace_back(tool, one);
      }
    }
    std::this_thread::sleep_for(kSettle);
    seven = memory(p.pid(), "seven");
    each.emplace_back(kTools[id - 1], seven);
    idle_seven = idle_cpu(p.pid(), idle);
    if (trace) {
      p.stop();
      print_trace((home.path() / "stderr.txt").string(), events, events.front().first);
    }
  }

  ref.mapped = median(ref_mapped);
  ref.painted = median(ref_painted);
  shell.mapped = median(shell_mapped);
  shell.painted = median(shell_painted);
  std::printf("\n  start-up: median of %d runs each         minimal   shell    ratio\n", runs);
  std::printf("  main window mapped                       %7.0f  %7.0f ms  %.2fx\n", ref.mapped, shell.mapped, shell.mapped / ref.mapped);
  std::printf("  first paint (launcher / minimal page)    %7.0f  %7.0f ms  %.2fx (goal <= 1.2x)\n", ref.painted, shell.painted,
              shell.painted / ref.painted);
  std::printf("  private memory, main window alone        %7.1f  %7.1f MiB %.2fx\n", ref.alone.private_mib, shell.alone.private_mib,
              shell.alone.private_mib / ref.alone.private_mib);
  std::printf("  resident memory, main window alone       %7.1f  %7.1f MiB %.2fx\n", ref.alone.rss_mib, shell.alone.rss_mib,
              shell.alone.rss_mib / ref.alone.rss_mib);
  std::printf("  idle CPU over %3d s                      %7.2f  %7.2f %% of one core (goal <= 0.5 %%)\n", idle,
              ref.idle.percent, shell.idle.percent);
  std::printf("    idle period: minimal %s; shell %s\n", idle_start(ref.idle).c_str(), idle_start(shell.idle).c_str());
  std::printf("  idle CPU over %3d s, 7 tool windows open          %7.2f %% of one core (%s)\n", idle,
              idle_seven.percent, idle_start(idle_seven).c_str());
  std::vector<double> sorted = tool_paint;
  std::sort(sorted.begin(), sorted.end());
  std::printf("  tool window painted after open_tool_window (each asked for once the application had settled): first %.0f "
              "ms, median of 7 %.0f ms (goal <= 300 ms)\n",
              tool_paint.front(), sorted[sorted.size() / 2]);
  print_memory("main window alone:", shell.alone, shell.alone);
  print_memory("with 1 tool window:", one, shell.alone);
  print_memory("with 7 tool windows:", seven, shell.alone);
  std::printf("  private memory added per tool window: first %.1f MiB, on average of 7 %.1f MiB (goal <= 40 MiB)\n",
              one.private_mib - shell.alone.private_mib, (seven.private_mib - shell.alone.private_mib) / 7);
  // Until the last window every reading also holds the page the shell loads ahead of the next one.
  std::printf("  private memory after each tool window, MiB (added):");
  double before = shell.alone.private_mib;
  for (const auto& [tool, m] : each) {
    std::printf(" %s %.1f (%+.1f)", tool, m.private_mib, m.private_mib - before);
    before = m.private_mib;
  }
  std::printf("\n");
  return 0;
}
