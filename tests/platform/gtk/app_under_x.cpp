#include "platform/gtk/app_under_x.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fstream>
#include <iterator>

// Last: Xlib defines short macros (None, Status, Bool).
#include <X11/Xlib.h>

namespace korvane::testing::gui {

std::uint32_t be32(const std::string& s, std::size_t off) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[off + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Reads a ZPixmap dump of a TrueColor screen: 24 bits per pixel packed in
// three bytes (what Xvfb's depth 24 gives) or in 32-bit units.
Result<Screen> parse_xwd(const std::string& d) {
  if (d.size() < 100) return fail("the dump is too short");
  const std::uint32_t header = be32(d, 0), format = be32(d, 8), width = be32(d, 16), height = be32(d, 20),
                      byte_order = be32(d, 28), bpp = be32(d, 44), line = be32(d, 48), ncolors = be32(d, 76);
  if (format != 2) return failf("pixmap format {} (expected ZPixmap)", format);
  if (bpp != 24 && bpp != 32) return failf("{} bits per pixel", bpp);
  const std::size_t step = bpp / 8;
  const std::size_t start = header + static_cast<std::size_t>(ncolors) * 12;
  if (line < width * step || d.size() < start + static_cast<std::size_t>(line) * height) {
    return failf("{} bytes for {}x{} at {} bytes a line", d.size(), width, height, line);
  }
  Screen s;
  s.width = static_cast<int>(width);
  s.height = static_cast<int>(height);
  s.pixels.resize(static_cast<std::size_t>(width) * height);
  auto byte = [&](std::size_t o) { return static_cast<std::uint32_t>(static_cast<unsigned char>(d[o])); };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t o = start + static_cast<std::size_t>(y) * line + x * step;
      std::uint32_t v = 0;
      if (byte_order == 0) {  // least significant byte first: blue, green, red
        v = byte(o) | byte(o + 1) << 8 | byte(o + 2) << 16;
      } else if (step == 4) {
        v = byte(o + 1) << 16 | byte(o + 2) << 8 | byte(o + 3);
      } else {
        v = byte(o) << 16 | byte(o + 1) << 8 | byte(o + 2);
      }
      s.pixels[static_cast<std::size_t>(y) * width + x] = v;
    }
  }
  return s;
}

Result<Screen> grab_screen() {
  process::Command cmd;
  cmd.program = "/usr/bin/xwd";
  // The dump goes to a file: captured output is bounded.
  const fs::path file = fs::path(KORVANE_BINARY_DIR) / "artifacts" / "screen.xwd";
  fs::create_directories(file.parent_path());
  cmd.args = {"-root", "-silent", "-out", file.string()};
  // xwd walks the windows below the root; one that goes away meanwhile (a
  // page's popup, a window being closed) fails the dump with a BadWindow
  // error: the next dump no longer meets it.
  Result<process::Output> out = fail("xwd did not run");
  for (int attempt = 0; attempt < 5; ++attempt) {
    out = process::run(cmd, {.timeout = 60s, .stdin_data = {}});
    if (!out) return fail(out.error());
    if (out->status.success() || out->err_tail.find("BadWindow") == std::string::npos) break;
  }
  if (!out->status.success()) return failf("xwd: {} {}", out->status.describe(), out->err_tail);
  std::ifstream in(file, std::ios::binary);
  const std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_xwd(d);
}

void save_png(const Screen& s, const fs::path& file) {
  std::vector<guchar> rgb(static_cast<std::size_t>(s.width) * s.height * 3);
  for (std::size_t i = 0; i < s.pixels.size(); ++i) {
    rgb[i * 3] = static_cast<guchar>(s.pixels[i] >> 16);
    rgb[i * 3 + 1] = static_cast<guchar>(s.pixels[i] >> 8);
    rgb[i * 3 + 2] = static_cast<guchar>(s.pixels[i]);
  }
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, s.width, s.height, s.width * 3,
                                           nullptr, nullptr);
  gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

Result<Screen> load_png(const fs::path& file) {
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), &error);
  if (!pb) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return failf("{}: {}", file.string(), why);
  }
  Screen s;
  s.width = gdk_pixbuf_get_width(pb);
  s.height = gdk_pixbuf_get_height(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* data = gdk_pixbuf_read_pixels(pb);
  s.pixels.reserve(static_cast<std::size_t>(s.width) * s.height);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const guchar* p = data + static_cast<std::ptrdiff_t>(y) * stride + x * channels;
      s.pixels.push_back(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
    }
  g_object_unref(pb);
  return s;
}

std::optional<XWindow> find_window(const std::string& name) {
  process::Command cmd;
  cmd.program = "/usr/bin/xwininfo";
  cmd.args = {"-name", name};
  auto out = process::run(cmd, {.timeout = 60s, .stdin_data = {}});
  if (!out || !out->status.success()) return std::nullopt;
  const std::string& t = out->out;
  auto number = [&](const std::string& key) {
    auto at = t.find(key);
    return at == std::string::npos ? 0 : std::atoi(t.c_str() + at + key.size());
  };
  XWindow w;
  if (auto at = t.find("Window id: "); at != std::string::npos) {
    w.id = t.substr(at + 11, t.find(' ', at + 11) - (at + 11));
  }
  w.viewable = t.find("Map State: IsViewable") != std::string::npos;
  w.x = number("Absolute upper-left X:");
  w.y = number("Absolute upper-left Y:");
  w.width = number("Width:");
  w.height = number("Height:");
  return w;
}

// Waits until the window named `name` is mapped (`true`) or unmapped.
bool wait_viewable(const std::string& name, bool viewable, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto w = find_window(name);
    if (w && w->viewable == viewable) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void request_close(const std::string& window_id) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<::Window>(std::stoul(window_id, nullptr, 16));
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

void resize_window(const std::string& window_id, int width, int height) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XResizeWindow(display, static_cast<::Window>(std::stoul(window_id, nullptr, 16)), static_cast<unsigned>(width),
                static_cast<unsigned>(height));
  XFlush(display);
  XCloseDisplay(display);
}

std::string window_names() {
  process::Command cmd;
  cmd.program = "/usr/bin/xwininfo";
  cmd.args = {"-root", "-tree"};
  auto out = process::run(cmd, {.timeout = 60s, .stdin_data = {}});
  return out ? out->out : std::string();
}


namespace {

// Whether a client holds the root window's substructure redirect: the mark
// of a window manager that has taken the screen.
bool screen_managed() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XWindowAttributes attrs{};
  const bool managed = XGetWindowAttributes(display, DefaultRootWindow(display), &attrs) != 0 &&
                       (attrs.all_event_masks & SubstructureRedirectMask) != 0;
  XCloseDisplay(display);
  return managed;
}

}  // namespace

WindowManager::WindowManager() {
  if (screen_managed()) return;  // one is there already: leave it be
  const fs::path program = "/usr/bin/evilwm";
  std::error_code ec;
  if (!fs::exists(program, ec)) return;
  // Now and then the manager cannot open the display just started; a second
  // start finds it.
  for (int attempt = 0; attempt < 3 && !child_; ++attempt) {
    process::Command cmd;
    cmd.program = program.string();
    // Its default font is not among the virtual display's core fonts.
    cmd.args = {"--fn", "fixed"};
    cmd.out = process::Stdio::Null;
    cmd.err = process::Stdio::Null;
    auto child = process::Child::spawn(cmd);
    if (!child) return;
    // A window manager takes the screen within moments; the limit only
    // guards against one that never does (then the tests go on without).
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!screen_managed() && std::chrono::steady_clock::now() < end && !(*child)->try_wait()) {
      std::this_thread::sleep_for(20ms);
    }
    if (screen_managed()) child_ = std::move(*child);  // else it is killed with its handle
  }
}

WindowManager::~WindowManager() {
  if (!child_) return;
  child_->signal_group(SIGTERM);
  if (!child_->wait_for(10s)) child_->kill();
  // The X server lets go of the screen a moment after the manager's end:
  // the next test's manager must find it free.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (screen_managed() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
}

fs::path artifacts_dir() {
  auto dir = fs::path(KORVANE_BINARY_DIR) / "artifacts";
  fs::create_directories(dir);
  return dir;
}

std::optional<std::string> wait_for_file(const fs::path& path, Instance& app, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
      std::ifstream in(path, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!text.empty() && text.back() == '\n') return text;
    }
    if (!app.running()) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

fs::path write_page_script(const fs::path& dir, const fs::path& reports, const std::string& body) {
  fs::create_directories(dir);
  fs::create_directories(reports);
  std::ifstream in(fs::path(KORVANE_SOURCE_DIR) / "tests" / "platform" / "gtk" / "e2e" / "harness.js");
  const std::string harness((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The folder is a temporary one of the test's: no quote or backslash in it.
  const std::string prelude = "window.__E2E_DIR__ = \"" + reports.string() + "\";\n";
  const fs::path file = dir / "page-script.js";
  std::ofstream(file) << prelude << harness << "\n" << body << "\n";
  return file;
}

AppHome::AppHome(const fs::path& home) : home_(home), runtime_(home / "run") {
  fs::create_directories(runtime_);
  fs::permissions(runtime_, fs::perms::owner_all);
  fs::create_directories(home_ / ".korvane");
}

process::Command AppHome::korvane(std::vector<std::string> args) const {
  process::Command cmd;
  cmd.program = KORVANE_BINARY_DIR "/korvane";
  cmd.args = std::move(args);
  cmd.env = process::Env::current();
  cmd.env.set("HOME", home_.string())
      .set("XDG_RUNTIME_DIR", runtime_.string())
      .set("XDG_CONFIG_HOME", (home_ / ".config").string())
      .set("XDG_DATA_HOME", (home_ / ".local" / "share").string())
      .set("XDG_CACHE_HOME", (home_ / ".cache").string())
      .set("SHELL", "/bin/sh")
      .set("PATH", "/usr/bin:/bin")
      .unset("KORVANE_SHELL")
      .unset("KORVANE_COMPOSITING")
      .unset("KORVANE_E2E_SCRIPT")
      .set("KORVANE_E2E_SHOTS", artifacts_dir().string())
      .unset("SPDLOG_LEVEL");
  return cmd;
}

}  // namespace korvane::testing::gui
