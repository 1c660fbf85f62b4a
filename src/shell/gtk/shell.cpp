// The desktop start-up: core, configuration, single instance, web context, the window loop, then
// the windows and the set-up step on the window thread.
#include "shell/shell.hpp"

#include <iostream>
#include <unistd.h>

#include "app/startup.hpp"
#include "logging/log.hpp"
#include "runtime/process.hpp"
#include "shell/deep_link.hpp"
#include "shell/gtk/core_glue.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/plugin_extras.hpp"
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
}  // namespace

namespace gtk {
void set_restart_handler(std::function<void()> h) { g_restart = std::move(h); }
void request_restart() {
  if (g_restart) post_to_window_thread(g_restart);
}
}  // namespace gtk

int run_desktop(int argc, char** argv) {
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

  struct Ready {
    gtk::Desktop* desktop;
    AppHandle app;
    std::vector<std::string> args;
    int* exit_status;
  };
  auto* ready = new Ready{desktop.get(), app, full_args, &exit_status};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Ready*>(data);
        for (const auto& spec : glue::windows()) {
          if (auto made = r->desktop->create_window(spec); !made) {
            std::cerr << "error while running the application: " << made.error() << std::endl;
            *r->exit_status = 1;
            r->desktop->set_on_all_closed({});
            r->desktop->destroy_all_windows();
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          }
        }
        auto setup = startup::setup_app(*r->app, [](AppContext&) {});
        if (!setup) {
          LOG_ERROR(kShellTarget, "❌ Set-up failed: {}", setup.error());
          std::cerr << "error while running the application: set-up failed: " << setup.error() << std::endl;
          *r->exit_status = 1;
          r->desktop->set_on_all_closed({});
          r->desktop->destroy_all_windows();
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }
        // Links this launch was started with are handled like those of a later launch.
        raise_deep_links(*r->app, r->args);
        return G_SOURCE_REMOVE;
      },
      ready, [](gpointer p) { delete static_cast<Ready*>(p); });

  gtk_main();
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
