// The desktop start-up: core, configuration, single instance, the splash window, web context, the
// windows' pages, then the window loop, whose first step is the set-up on the window thread.
#include "shell/shell.hpp"

#include <iostream>
#include <malloc.h>
#include <unistd.h>

#include "app/startup.hpp"
#include "logging/log.hpp"
#include "runtime/process.hpp"
#include "shell/deep_link.hpp"
#include "shell/drawing_mode.hpp"
#include "shell/gtk/core_glue.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/plugin_extras.hpp"
#include "shell/script_engine.hpp"
#include "shell/single_instance.hpp"

namespace quillora::shell {

namespace {
constexpr const char* kShellTarget = "quillora_tallisen";

std::function<void()> g_restart;

[[noreturn]] void fatal(const std::string& message) {
  std::cerr << message << std::endl;
  std::cerr.flush();
  std::_Exit(1);
}

// Settings of this process's environment for its libraries and for the web processes, which
// inherit them: where the views draw straight into their windows, the GL set-up they have no use
// for is left out (and this process loads no GL driver at all), and the web processes' script
// engine is set for the pages' short bursts. They are set while this is the only thread, and the
// programs started from here (servers, the link opener) get the environment without them.
void set_up_environment(bool draws_straight) {
  std::vector<std::string> set = tune_script_engine();
  if (draws_straight)
    for (auto& name : leave_out_gl_set_up()) set.push_back(std::move(name));
  process::keep_from_children(std::move(set));
}
}  // namespace

namespace gtk {
void set_restart_handler(std::function<void()> h) { g_restart = std::move(h); }
void request_restart() {
  if (g_restart) post_to_window_thread(g_restart);
}
}  // namespace gtk

int run_desktop(int argc, char** argv) {
  // This process's threads (the window thread, the toolkit's and WebKit's, the core's workers)
  // allocate little at a time and seldom at once. glibc would give every thread that allocates a
  // heap of its own, each keeping its pages; two heaps serve them all. Set before any thread starts.
  ::mallopt(M_ARENA_MAX, 2);
  gtk::Desktop::Options options;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--automation") options.automation = true;
    args.push_back(std::move(a));
  }
  if (const char* gate = std::getenv("QUILLORA_AUTOMATION_HANDOVER_GATE"); gate && *gate && options.automation)
    options.handover_gate = gate;
  if (const char* drawing = std::getenv("QUILLORA_AUTOMATION_DRAWING"); drawing && options.automation)
    options.machine_drawing = std::string_view(drawing) == "machine";
  gtk::set_window_thread();
  set_up_environment(gtk::Desktop::draws_straight(options));

  auto desktop = std::make_unique<gtk::Desktop>(options);
  AppHandle app = startup::start_core(gtk::make_event_sink(*desktop));
  glue::build_configuration();
  glue::apply_file_scope_to_page_reads();

  // A second launch hands its command line to the running program and ends here.
  SingleInstance instance;
  auto dir = single_instance_dir();
  if (!dir) fatal("error while running the application: single instance: " + dir.error());
  char cwd_buf[4096];
  std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "";
  std::vector<std::string> full_args;
  full_args.push_back(argc > 0 ? argv[0] : "quillora-tallisen");
  full_args.insert(full_args.end(), args.begin(), args.end());
  auto role = instance.acquire(*dir, InstanceMessage{full_args, cwd}, [app](InstanceMessage m) {
    gtk::post_to_window_thread([app, m = std::move(m)] { on_second_instance(*app, m.args, m.cwd); });
  });
  if (!role) fatal("error while running the application: single instance: " + role.error());
  if (*role == SingleInstance::Role::Secondary) {
    std::cout.flush();
    std::_Exit(0);
  }

  if (!gtk_init_check(&argc, &argv)) fatal("error while running the application: cannot open the display");
  // The splash window maps first, its logo drawn natively, while the web context and the pages are
  // made.
  const std::vector<WindowConfig> specs = glue::windows();
  desktop->open_splash(specs);
  if (auto r = desktop->init_web_context(); !r) fatal("error while building the application: " + r.error());
  app->set_windows(gtk::make_window_host(*desktop));
  desktop->set_app(app);

  int exit_status = 0;
  // The last window closed: the running turns stop as at the user's stop, and the channel is given
  // up at once, so that a launch from now on starts a new program with its own window instead of
  // handing its command line to this one, which is ending.
  desktop->set_on_all_closed([&instance, app] {
    startup::stop_running_turns(*app);
    instance.release();
    gtk_main_quit();
  });
  gtk::set_restart_handler([&instance, full_args] {
    instance.release();
    std::vector<std::string> again(full_args);
    again[0] = "/proc/self/exe";
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) again[0] = std::string(exe, static_cast<size_t>(n));
    if (auto r = process::spawn_detached(again); !r) LOG_ERROR(kShellTarget, "Restart failed: {}", r.error());
    std::_Exit(0);
  });
  // A start-up step failed: the windows go and the loop ends with the failure's status.
  auto give_up = [desktop = desktop.get(), &exit_status](const std::string& message) {
    std::cerr << "error while running the application: " << message << std::endl;
    exit_status = 1;
    desktop->set_on_all_closed({});
    desktop->destroy_all_windows();
  };

  // The windows' pages, in the order of their definitions (the main window's first, so that its
  // web process starts first); then, as the loop's first step, the set-up on the window thread,
  // before the loop serves any page's call.
  for (const auto& spec : specs) {
    if (auto made = desktop->create_window(spec); !made) {
      give_up(made.error());
      break;
    }
  }
  if (exit_status == 0) {
    struct Ready {
      AppHandle app;
      std::vector<std::string> args;
      std::function<void(const std::string&)> give_up;
    };
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* r = static_cast<Ready*>(data);
          auto setup = startup::setup_app(*r->app, [](AppContext&) {});
          if (!setup) {
            LOG_ERROR(kShellTarget, "❌ Set-up failed: {}", setup.error());
            r->give_up("set-up failed: " + setup.error());
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          }
          // Links this launch was started with are handled like those of a later launch.
          raise_deep_links(*r->app, r->args);
          return G_SOURCE_REMOVE;
        },
        new Ready{app, full_args, give_up}, [](gpointer p) { delete static_cast<Ready*>(p); });
    gtk_main();
  }
  startup::stop_running_turns(*app);
  instance.release();
  // What the stopped turns showed is stored before the process goes; then the desks' MCP servers
  // are told to stop, so none is left running.
  startup::wait_for_running_turns(*app);
  startup::stop_mcp_servers(*app);
  startup::send_last_events();
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(exit_status);  // running tasks are dropped with the loop
}

}  // namespace quillora::shell
