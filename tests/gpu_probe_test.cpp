// The GPU probe and the budget's GPU memory readings against stand-ins for the
// NVIDIA tools: tests/doubles/nvidia-smi on PATH and a fake
// "libnvidia-ml.so.1" on LD_LIBRARY_PATH. Both are set before a process
// starts and the probes are kept once per process, so every case runs this
// test binary again as a child (the DISABLED_ tests below) with its own
// environment, and reads what the child observed from a JSON file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config.hpp"
#include "gpu_probe.hpp"
#include "model_budget.hpp"
#include "support.hpp"

namespace orvix {
namespace gpu_probe_test {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mb = model_budget;

using Env = std::vector<std::pair<std::string, std::string>>;

// What one child process left behind. `seen` stays null when the child wrote no report, and
// `smi_calls` stays empty when nvidia-smi was not run, which several cases check for.
struct ChildRun {
  json seen;
  std::string log;                     // the child's standard error
  std::vector<std::string> smi_calls;  // one line of arguments per nvidia-smi run
};

// The link in /proc names the running binary itself, so the child is this same build whatever the
// working directory or argv[0] was.
std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

std::string fake_nvml_dir() { return (fs::path(testing::engine_bin()).parent_path() / "fake-nvml").string(); }

// Runs one child case with nvidia-smi answering from `smi` (a JSON
// description, see tests/doubles/nvidia-smi) and the fake NVML library.
ChildRun run_child(const std::string& test, const json& smi, const Env& env, bool with_nvml = true) {
  testing::TempDir dir;
  fs::create_directories(dir.file("bin"));
  fs::create_symlink(std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/nvidia-smi", dir.file("bin/nvidia-smi"));
  testing::write_text(dir.file("smi.json"), smi.dump());
  process::Command command(self_path());
  // The DISABLED_ prefix keeps the child cases out of a normal run. The filter picks one of them,
  // and the second flag is needed for gtest to run it at all.
  command.arg("--gtest_filter=GpuChild.DISABLED_" + test).arg("--gtest_also_run_disabled_tests");
  const char* path = std::getenv("PATH");
  command.set_env("PATH", dir.file("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  if (with_nvml) command.set_env("LD_LIBRARY_PATH", fake_nvml_dir());
  command.set_env("FAKE_NVIDIA_SMI", dir.file("smi.json"));
  command.set_env("FAKE_NVIDIA_SMI_LOG", dir.file("smi.log"));
  command.set_env("GPU_CHILD_OUT", dir.file("seen.json"));
  // Settings of the developer's own shell would change what the probes decide, so they are removed
  // first. This must stay ahead of the loop over `env`, or it would wipe the values a case asks
  // for.
  for (auto name : {"CUDA_VISIBLE_DEVICES", "CUDA_DEVICE_ORDER", "ORVIX_GPU_DEVICE", "ORVIX_VRAM_BUDGET_MB",
                    "ORVIX_FORCE_CPU", "ORVIX_GPU_PROBE_FAKE", "ORVIX_LLAMA_GPU", "ORVIX_WHISPER_GPU",
                    "ORVIX_GPU_RUNTIME", "FAKE_NVML_GPUS", "FAKE_NVML_CUDA", "FAKE_NVML_INIT"}) {
    command.unset_env(name);
  }
  for (const auto& [name, value] : env) command.set_env(name, value);
  // The limit is twice the 60 s that the waiting children allow themselves, so a child that gives
  // up waiting can still write its report and fail on its values rather than be stopped here.
  auto out = process::run(command, {}, 120s);
  // An ASSERT macro returns without a value and does not compile in a function that returns one,
  // so this is an EXPECT and the run goes on to collect what there is.
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  ChildRun run;
  run.log = out.err;
  if (fs::exists(dir.file("seen.json"))) run.seen = json::parse(testing::read_text(dir.file("seen.json")));
  if (fs::exists(dir.file("smi.log"))) {
    std::istringstream lines(testing::read_text(dir.file("smi.log")));
    for (std::string line; std::getline(lines, line);) run.smi_calls.push_back(line);
  }
  return run;
}

// GPU_CHILD_OUT is set by run_child, so a child case started by hand with disabled tests enabled
// stops at its first assertion instead of probing the real machine.
bool is_child() { return std::getenv("GPU_CHILD_OUT") != nullptr; }

// Needs GPU_CHILD_OUT to be set, as a null name would be undefined behaviour; the child cases
// assert is_child() first. The temporary stream is flushed and closed at the end of the statement.
void write_seen(const json& seen) {
  std::ofstream(std::getenv("GPU_CHILD_OUT")) << seen.dump();
}

// Free memory is set to half of the total, so 8192 gives 4096; cases that depend on the free
// amount use two_gpus instead.
json one_gpu(std::uint64_t total, const std::string& display) {
  return {{"gpus", {{{"index", 0}, {"memory_total", total}, {"memory_free", total / 2}, {"display_active", display}}}}};
}

// Both displays are "Disabled", so the derived budget is 8192 - 500 = 7692, and the free amounts
// alone tell the cases apart.
json two_gpus(std::uint64_t free0, std::uint64_t free1) {
  return {{"gpus", {{{"index", 0}, {"memory_total", 8192}, {"memory_free", free0}, {"display_active", "Disabled"}},
                    {{"index", 1}, {"memory_total", 8192}, {"memory_free", free1}, {"display_active", "Disabled"}}}}};
}

// ---- children -----------------------------------------------------------------

TEST(GpuChild, DISABLED_Nvml) {
  ASSERT_TRUE(is_child());
  auto probe = gpu_probe::nvml_probe();
  json seen{{"error", probe.error}, {"present", gpu_probe::nvidia_present()}};
  // Without a result the "gpus" key is left out altogether, which lets the parent tell a failed
  // probe from one that found an empty list.
  if (probe.info) {
    seen["driver"] = probe.info->driver_version;
    seen["cuda"] = probe.info->cuda_driver_version;
    seen["gpus"] = json::array();
    for (const auto& gpu : probe.info->gpus) seen["gpus"].push_back(gpu_probe::gpu_json(gpu));
  }
  write_seen(seen);
}

TEST(GpuChild, DISABLED_Choice) {
  ASSERT_TRUE(is_child());
  // The decision is made once here and pick_gpu() then reports it. The parent counts the
  // nvidia-smi runs, so a second query in pick_gpu() or cuda_child_env() would fail the case.
  gpu_probe::decide_at_startup();
  auto choice = gpu_probe::pick_gpu();
  // This command is not started; it is there to collect the variables that cuda_child_env() adds
  // for a model server.
  process::Command child("llama-server");
  gpu_probe::cuda_child_env(child);
  json child_env = json::object();
  // An entry without a value stands for a variable to be removed from the child, and is written as
  // "<unset>" to keep it apart from an empty string.
  for (const auto& [name, value] : child.env) child_env[name] = value.value_or("<unset>");
  const char* order = std::getenv("CUDA_DEVICE_ORDER");
  write_seen({{"choice", choice ? json(*choice) : json(nullptr)},
              {"order", order != nullptr ? json(order) : json(nullptr)},
              {"childEnv", child_env}});
}

TEST(GpuChild, DISABLED_Budget) {
  ASSERT_TRUE(is_child());
  // The total is asked for directly, through the budget and through the status object. The parent
  // expects a single nvidia-smi run for all three, so the first reading has to be kept.
  auto [total, display] = gpu_probe::total_vram_probe();
  write_seen({{"total", total}, {"display", display}, {"budget", mb::vram_budget()},
              {"status", mb::status_json()["vramBudgetMB"]}});
}

// Walks through the budget calls that could want a GPU reading: acquiring the same model twice,
// room checks, planning and tracking a process. With a budget of 0 the parent allows just the
// total-memory query.
TEST(GpuChild, DISABLED_NoBudgetUses) {
  ASSERT_TRUE(is_child());
  {
    auto chat = mb::acquire(true, "llama-chat", 5000, 3600, {}, false);
    auto chat_again = mb::acquire(true, "llama-chat", 5000, 3600, {}, false);
  }
  mb::touch_search();
  bool room = mb::gpu_room_ok("whisper", 4000);
  bool planned = mb::plan_vram_room("whisper", 4000).has_value();
  mb::track_vram_pid("whisper", 4242, 60);
  write_seen({{"budget", mb::vram_budget()}, {"room", room}, {"planned", planned}});
}

TEST(GpuChild, DISABLED_Tracker) {
  ASSERT_TRUE(is_child());
  // The handle is held to the end so that llama-chat is still the resident at index 0 when the
  // status is read. Its estimate of 500 is what the measured peak has to replace.
  auto chat = mb::acquire(true, "llama-chat", 500, 3600, {}, false);
  // Capturing starts before the tracker does, otherwise its log line could be written before
  // anyone listens.
  testing::CaptureStderr err;
  mb::track_vram_pid_every("llama-chat", 4242, 120, 20ms);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // The tracker works in the background and logs its peak at the end, so that line is the signal
  // that the figures are final. The deadline keeps a silent tracker from hanging the child.
  while (err.text().find("model budget: measured VRAM") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  write_seen({{"measured", mb::measured_vram_mb("llama-chat", 0)},
              {"residentMb", mb::status_json()["residents"][0]["mb"]},
              {"log", err.text()}});
}

// Counts how often the budget evicts a model. The action holds a pointer to this object, so the
// object must outlive every call of it; the counter is atomic because the action may run on
// another thread.
struct EvictCount {
  std::atomic<int> runs{0};
  mb::EvictAction action() {
    return [this] { ++runs; };
  }
};

TEST(GpuChild, DISABLED_FreeVram) {
  ASSERT_TRUE(is_child());
  // The rerank handle is dropped at the end of its block, which leaves that model resident but
  // idle and so open to eviction when llama-chat asks for room.
  EvictCount rerank;
  { auto g = mb::acquire(true, "llama-rerank", 5000, 3600, rerank.action(), false); }
  auto chat = mb::acquire(true, "llama-chat", 3000, 3600, {}, false);
  write_seen({{"free", mb::free_vram_mb() ? json(*mb::free_vram_mb()) : json(nullptr)},
              {"rerankEvicted", rerank.runs.load()},
              {"rerankResident", mb::is_resident("llama-rerank")}});
}


// The start-up probe on GPU_CHILD_DATA with the PCI tree GPU_CHILD_PCI; waits
// for a background self test to end. GPU_CHILD_SET_LLAMA is put into the
// override map while the test runs, which a FIFO "go" beside the stand-in
// holds until then.
json setting_seen(const char* name) {
  // Tells four states apart for the parent: "<unset>" for an override that marks the setting as
  // unset, the bare text for an override with a value, "env:" and the text when there is no
  // override and the value comes from elsewhere, and null when there is none.
  auto entry = config::get_setting_override(name);
  if (entry.kind == config::Override::Kind::unset) return "<unset>";
  if (entry.kind == config::Override::Kind::value) return entry.value;
  auto value = config::setting_or_env(name);
  return value ? json("env:" + *value) : json(nullptr);
}

TEST(GpuChild, DISABLED_Start) {
  ASSERT_TRUE(is_child());
  // Both readings are taken before start_with(), to show what callers get when they ask before the
  // start-up probe has run.
  json seen{{"before", gpu_probe::status_json()}, {"presentBefore", gpu_probe::nvidia_present()}};
  std::string data = std::getenv("GPU_CHILD_DATA");
  gpu_probe::start_with(data, std::getenv("GPU_CHILD_PCI"));
  // Read straight after the start, while the self test may still be running in the background; the
  // reading after the loop below shows the settled state.
  seen["first"] = gpu_probe::status_json();
  if (const char* value = std::getenv("GPU_CHILD_SET_LLAMA")) {
    config::set_setting_override("ORVIX_LLAMA_GPU", value);
    testing::write_text(data + "/dev-tools/llama-cuda/go", "go\n");
  }
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (gpu_probe::status_json()["selfTest"]["status"] == "running" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // The settings are read after the self test has left "running", because a passed test changes
  // the overrides as it finishes.
  seen["status"] = gpu_probe::status_json();
  seen["present"] = gpu_probe::nvidia_present();
  seen["llama"] = setting_seen("ORVIX_LLAMA_GPU");
  seen["whisper"] = setting_seen("ORVIX_WHISPER_GPU");
  write_seen(seen);
}

// ---- cases --------------------------------------------------------------------

TEST(GpuProbe, NvmlLibraryProbe) {
  // With no variables set the fake library reports two GPUs. Its CUDA version is the number 12040,
  // which NVML defines as major * 1000 + minor * 10, thus 12.4.
  auto two = run_child("Nvml", json::object(), {});
  EXPECT_EQ(two.seen["error"], "");
  EXPECT_EQ(two.seen["present"], true);
  EXPECT_EQ(two.seen["driver"], "555.42.02");
  EXPECT_EQ(two.seen["cuda"], 12040);
  EXPECT_EQ(two.seen["gpus"], json::parse(R"([{"computeCapability":"8.6","name":"Fake GPU 0","vramMB":8192},
                                              {"computeCapability":"8.6","name":"Fake GPU 1","vramMB":12288}])"));

  // Code 18 has a message of its own, which the start-up probe's "driver_restart" result goes
  // with; code 3 shows the general form that carries just the number.
  struct Case {
    Env env;
    std::string error;
  } failures[] = {
      {{{"FAKE_NVML_INIT", "18"}}, "driver/library version mismatch (18)"},
      {{{"FAKE_NVML_INIT", "3"}}, "nvmlInit failed (3)"},
  };
  for (const auto& c : failures) {
    auto run = run_child("Nvml", json::object(), c.env);
    EXPECT_EQ(run.seen["error"], c.error);
    EXPECT_EQ(run.seen["present"], false);
    EXPECT_FALSE(run.seen.contains("gpus"));
  }

  // A reading that fails costs the GPU that one value, not its place in the list: GPU 1 stays with
  // 0 MB and a null capability.
  auto no_memory = run_child("Nvml", json::object(), {{"FAKE_NVML_MEMORY_FAIL", "1"}, {"FAKE_NVML_NO_CAPABILITY", "1"}});
  EXPECT_EQ(no_memory.seen["gpus"][0]["vramMB"], 8192);
  EXPECT_EQ(no_memory.seen["gpus"][1]["vramMB"], 0);
  EXPECT_EQ(no_memory.seen["gpus"][1]["computeCapability"], nullptr);

  // The text in the brackets comes from the system's loader and differs between machines, so only
  // the start of the message is compared.
  auto missing = run_child("Nvml", json::object(), {}, false);
  EXPECT_TRUE(missing.seen["error"].get<std::string>().starts_with("NVML not found (")) << missing.seen;
  EXPECT_EQ(missing.seen["present"], false);
}

TEST(GpuProbe, VramBudgetFromTotalAndDisplay) {
  // The derived budget is the total less 1500 with an active display (8192 gives 6692) or less 500
  // without one (7692), and stops at 0 for a total of 400. Only the first line counts: 16384 and
  // "Disabled" give 15884. A missing display field counts as active, and a budget setting that is
  // no number falls back to the derived value.
  struct Case {
    json smi;
    Env env;
    std::uint64_t total, budget;
    bool display;
  } cases[] = {
      {one_gpu(8192, "Enabled"), {}, 8192, 6692, true},
      {one_gpu(8192, "Disabled"), {}, 8192, 7692, false},
      {one_gpu(8192, "DISABLED"), {}, 8192, 7692, false},
      {one_gpu(400, "Disabled"), {}, 400, 0, false},
      {{{"raw", "8192\n"}}, {}, 8192, 6692, true},
      {{{"raw", "16384, Disabled\r\n8192, Enabled\n"}}, {}, 16384, 15884, false},
      {{{"raw", ""}}, {}, 0, 0, true},
      {{{"raw", "N/A, Disabled\n"}}, {}, 0, 0, false},
      {one_gpu(8192, "Enabled"), {{"ORVIX_VRAM_BUDGET_MB", "+3000"}}, 8192, 3000, true},
      {one_gpu(8192, "Enabled"), {{"ORVIX_VRAM_BUDGET_MB", "lots"}}, 8192, 6692, true},
  };
  for (const auto& c : cases) {
    auto run = run_child("Budget", c.smi, c.env);
    EXPECT_EQ(run.seen["total"], c.total) << c.smi;
    EXPECT_EQ(run.seen["display"], c.display) << c.smi;
    EXPECT_EQ(run.seen["budget"], c.budget) << c.smi;
    EXPECT_EQ(run.seen["status"], c.budget) << c.smi;
    EXPECT_EQ(run.smi_calls.size(), 1u) << "total VRAM is read once";
  }
}

TEST(GpuProbe, GpuChoiceAtStartUp) {
  const json free_query = json::array({"--query-gpu=index,memory.free", "--format=csv,noheader,nounits"});
  struct Case {
    const char* name;
    json smi;
    Env env;
    json choice;
    // The child's own CUDA_DEVICE_ORDER after the decision, not what a model server gets. It stays
    // null when GPU 0 is chosen, and a value set by the user is kept.
    json order;
    bool runs_smi;
  } cases[] = {
      {"most free, a tie to the later GPU", two_gpus(1000, 1000), {}, "1", "PCI_BUS_ID", true},
      {"most free", two_gpus(5000, 1000), {}, "0", nullptr, true},
      {"one GPU is not pinned", one_gpu(8192, "Enabled"), {}, nullptr, nullptr, true},
      {"an empty CUDA_VISIBLE_DEVICES stands", two_gpus(1000, 1000), {{"CUDA_VISIBLE_DEVICES", ""}}, nullptr, nullptr,
       false},
      {"the setting, trimmed", two_gpus(5000, 1000), {{"ORVIX_GPU_DEVICE", " 1 "}}, "1", "PCI_BUS_ID", false},
      {"a blank setting means no choice", two_gpus(1000, 1000), {{"ORVIX_GPU_DEVICE", "  "}}, nullptr, nullptr, false},
      {"a device order of the user stays", two_gpus(1000, 1000), {{"CUDA_DEVICE_ORDER", "FASTEST_FIRST"}}, "1",
       "FASTEST_FIRST", true},
      {"nvidia-smi failing", {{"exit_code", 9}}, {}, nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    auto run = run_child("Choice", c.smi, c.env);
    EXPECT_EQ(run.seen["choice"], c.choice) << c.name;
    EXPECT_EQ(run.seen["order"], c.order) << c.name;
    // Without a choice the servers inherit their environment untouched, so an empty
    // CUDA_VISIBLE_DEVICES set by the user keeps hiding the GPUs from them.
    if (c.choice.is_null()) {
      EXPECT_EQ(run.seen["childEnv"], json::object()) << c.name;
    } else {
      // nvidia-smi numbers GPUs by PCI bus while CUDA by default puts the fastest first, so the
      // index is only right together with PCI_BUS_ID. That holds even in the row where the user's
      // own order is FASTEST_FIRST.
      EXPECT_EQ(run.seen["childEnv"], json({{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}, {"CUDA_VISIBLE_DEVICES", c.choice}}))
          << c.name;
    }
    // The log line belongs to a choice made from nvidia-smi's answer. A GPU named by
    // ORVIX_GPU_DEVICE is used without it, and without a query.
    bool pinned_log = run.log.find("model servers pinned to one GPU gpu=") != std::string::npos;
    EXPECT_EQ(pinned_log, c.runs_smi && !c.choice.is_null()) << c.name << run.log;
    if (c.runs_smi) {
      ASSERT_EQ(run.smi_calls.size(), 1u) << c.name;
      EXPECT_EQ(json::parse(run.smi_calls[0]), free_query) << c.name;
    } else {
      EXPECT_TRUE(run.smi_calls.empty()) << c.name;
    }
  }
}

TEST(GpuProbe, TrackerRecordsThePeakUntilTheProcessIsGone) {
  json smi = one_gpu(8192, "Enabled");
  // Process 777 uses more memory than the tracked one, so a reading that ignored the pid would
  // give 3000. For 4242 the readings are 900, 1200, 1100 and then gone, which makes the peak 1200
  // rather than the last value.
  smi["apps"] = {{{"pid", 777}, {"used_memory", 3000}}, {{"pid", 4242}, {"polls", {900, 1200, 1100, nullptr}}}};
  auto run = run_child("Tracker", smi, {});
  EXPECT_EQ(run.seen["measured"], 1200);
  EXPECT_EQ(run.seen["residentMb"], 1200);
  auto log = run.seen["log"].get<std::string>();
  EXPECT_NE(log.find("model budget: measured VRAM key=llama-chat pid=4242 peak_mb=1200"), std::string::npos) << log;
  std::size_t polls = 0;
  // The log also holds the query for total memory, so only the per-process calls are counted.
  for (const auto& call : run.smi_calls) {
    if (call.find("--query-compute-apps=pid,used_memory") != std::string::npos) ++polls;
  }
  EXPECT_EQ(polls, 6u) << "three readings with the process, then three without";
}

TEST(GpuProbe, WithoutVramBudgetTheBudgetRunsNoNvidiaSmi) {
  // A total of 400 less the 500 held back gives a budget of 0. Room checks then say yes, since
  // there is nothing to enforce, while planning returns no plan.
  auto run = run_child("NoBudgetUses", one_gpu(400, "Disabled"), {});
  EXPECT_EQ(run.seen["budget"], 0);
  EXPECT_EQ(run.seen["room"], true);
  EXPECT_EQ(run.seen["planned"], false);
  ASSERT_EQ(run.smi_calls.size(), 1u);  // the one total-VRAM reading
  EXPECT_NE(run.smi_calls[0].find("memory.total,display_active"), std::string::npos);
}

TEST(GpuProbe, ServerRoleOverTheDerivedBudgetAsksForFreeVramFirst) {
  // Budget 8192 - 500 = 7692; 5000 + 3000 does not fit, so the free memory decides.
  auto plenty = run_child("FreeVram", two_gpus(6000, 100), {});
  EXPECT_EQ(plenty.seen["free"], 6000);  // the first GPU's line only
  EXPECT_EQ(plenty.seen["rerankEvicted"], 0);
  EXPECT_EQ(plenty.seen["rerankResident"], true);

  // Now 2000 is free and 3000 is asked for, so the idle rerank model has to go. The 9000 free on
  // the second GPU does not count.
  auto little = run_child("FreeVram", two_gpus(2000, 9000), {});
  EXPECT_EQ(little.seen["rerankEvicted"], 1);
  EXPECT_EQ(little.seen["rerankResident"], false);

  auto fixed = run_child("FreeVram", two_gpus(6000, 100), {{"ORVIX_VRAM_BUDGET_MB", "7692"}});
  EXPECT_EQ(fixed.seen["rerankEvicted"], 1);  // a set budget is not stretched by free memory
}

// A PCI device tree as the probe reads it: one folder per device with its
// "vendor" and "class" files.
void write_pci_device(const testing::TempDir& dir, const std::string& name, const std::string& vendor,
                      const std::string& device_class) {
  // The texts are written as given, so the cases can include the line end or stray blanks that the
  // probe has to cope with.
  fs::create_directories(dir.file("pci/" + name));
  testing::write_text(dir.file("pci/" + name + "/vendor"), vendor);
  testing::write_text(dir.file("pci/" + name + "/class"), device_class);
}

struct StartRun {
  json seen;
  bool test_ran = false;  // the stand-in llama-server was started
  std::string log;
};

enum class Build { none, passing, failing, held };

// Builds a data folder and a PCI tree, lets `prepare` change them, and runs the Start child on
// both. The result says what the child saw and whether the self test really launched the server.
StartRun run_start(const Env& env, Build build, const std::function<void(testing::TempDir&)>& prepare = {}) {
  testing::TempDir dir;
  fs::create_directories(dir.file("data"));
  fs::create_directories(dir.file("pci"));
  // The relative name ends up in dev-tools/llama-cuda, where the return statement below looks for
  // it; it proves that the script was started, whatever its result.
  const char* marker = "echo ran >> ran.log\n";
  switch (build) {
    case Build::none:
      break;
    case Build::passing:
      testing::write_cuda_llama_server(dir.file("data"), std::string(marker) + "echo '  CUDA0: Fake GPU 0'");
      break;
    case Build::failing:
      testing::write_cuda_llama_server(dir.file("data"),
                                       std::string(marker) + "echo 'ggml_cuda_init: failed to initialize CUDA'");
      break;
    case Build::held:
      testing::write_cuda_llama_server(dir.file("data"), std::string(marker) + "read line < go\necho CUDA0");
      // Reading from a FIFO blocks until someone writes, so the self test is sure to be still
      // running until the child writes "go".
      EXPECT_EQ(::mkfifo(dir.file("data/dev-tools/llama-cuda/go").c_str(), 0600), 0);
      break;
  }
  // Runs after the folders and the server exist and before the child starts, so a case can add
  // files or remove the whole PCI tree.
  if (prepare) prepare(dir);
  Env full = env;
  full.emplace_back("GPU_CHILD_DATA", dir.file("data"));
  full.emplace_back("GPU_CHILD_PCI", dir.file("pci"));
  bool with_nvml = true;
  // NO_NVML is a switch for this helper: its presence keeps the fake library off LD_LIBRARY_PATH,
  // whatever its value.
  for (const auto& [name, value] : env) {
    if (name == "NO_NVML") with_nvml = false;
  }
  auto run = run_child("Start", json::object(), full, with_nvml);
  return {run.seen, fs::exists(dir.file("data/dev-tools/llama-cuda/ran.log")), run.log};
}

TEST(GpuProbeStart, ThresholdsAndBuild) {
  // The limits are tested from both sides: 12000 passes and 11999 does not, 3500 MiB passes and
  // 3499 does not. With 2000 and 8000 the larger GPU decides. A CPU result overrides both settings
  // with "0", except when there is no CUDA build, where they are left alone; a passed test puts
  // back the value each had, or marks it unset.
  struct Case {
    const char* name;
    Env env;
    Build build;
    json reason;
    json backend;
    json self_test;
    json llama, whisper;
  } cases[] = {
      {"usable: the test runs and passes", {{"FAKE_NVML_GPUS", "8192"}}, Build::passing, nullptr, "cuda", "passed",
       "<unset>", "<unset>"},
      {"CUDA 12.0 is enough", {{"FAKE_NVML_CUDA", "12000"}}, Build::passing, nullptr, "cuda", "passed", "<unset>",
       "<unset>"},
      {"CUDA below 12.0", {{"FAKE_NVML_CUDA", "11999"}}, Build::passing, "driver_too_old", "cpu", "not_run", "0", "0"},
      {"too little memory", {{"FAKE_NVML_GPUS", "3499"}}, Build::passing, "vram_too_small", "cpu", "not_run", "0",
       "0"},
      {"3500 MiB is enough", {{"FAKE_NVML_GPUS", "3500"}}, Build::passing, nullptr, "cuda", "passed", "<unset>",
       "<unset>"},
      {"the largest GPU decides", {{"FAKE_NVML_GPUS", "2000,8000"}}, Build::passing, nullptr, "cuda", "passed",
       "<unset>", "<unset>"},
      {"no GPU listed", {{"FAKE_NVML_GPUS", ""}}, Build::passing, "no_nvidia_gpu", "cpu", "not_run", "0", "0"},
      {"no CUDA build keeps the user's settings",
       {{"ORVIX_LLAMA_GPU", "1"}},
       Build::none,
       "no_gpu_build",
       "cpu",
       "not_run",
       "env:1",
       nullptr},
      {"a passed test restores the user's values",
       {{"ORVIX_LLAMA_GPU", "1"}, {"ORVIX_WHISPER_GPU", "auto"}},
       Build::passing,
       nullptr,
       "cuda",
       "passed",
       "1",
       "auto"},
      {"a failed test", {}, Build::failing, "self_test_failed", "cpu", "failed", "0", "0"},
  };
  for (const auto& c : cases) {
    auto run = run_start(c.env, c.build);
    const auto& status = run.seen["status"];
    EXPECT_EQ(status["reason"], c.reason) << c.name << status;
    EXPECT_EQ(status["backend"], c.backend) << c.name;
    EXPECT_EQ(status["selfTest"]["status"], c.self_test) << c.name;
    EXPECT_EQ(run.seen["llama"], c.llama) << c.name;
    EXPECT_EQ(run.seen["whisper"], c.whisper) << c.name;
    EXPECT_EQ(run.test_ran, c.self_test != "not_run") << c.name;
    EXPECT_EQ(status["mode"], "auto") << c.name;
    EXPECT_EQ(status["fake"], false) << c.name;
    // In these rows just a failed self test has something to explain, namely the server's error
    // line; the other reasons speak for themselves.
    EXPECT_EQ(status["detail"].is_null(), c.self_test != "failed") << c.name << status;
    EXPECT_NE(status["driver"], nullptr) << c.name;
    // A GPU counts as present when the hardware and driver would do, even if the build is absent
    // or its test failed. Too old a driver, too little memory or an empty list make it absent.
    EXPECT_EQ(run.seen["present"], c.reason.is_null() || c.reason == "no_gpu_build" || c.reason == "self_test_failed")
        << c.name;
  }
}

TEST(GpuProbeStart, StatusObjectOfAUsableGpu) {
  auto run = run_start({{"FAKE_NVML_GPUS", "8192"}}, Build::passing);
  // Before the start-up probe the status has no other fields, so readers must not rely on "reason"
  // or "selfTest" being there yet.
  EXPECT_EQ(run.seen["before"], json({{"backend", "unknown"}}));
  EXPECT_EQ(run.seen["presentBefore"], true);  // probed on the spot
  EXPECT_EQ(run.seen["first"]["backend"], "cuda");  // while the test runs, or once it passed
  auto status = run.seen["status"];
  ASSERT_EQ(status["selfTest"]["status"], "passed") << status;
  EXPECT_TRUE(status["selfTest"]["ms"].is_number_unsigned());
  // The duration and the data folder differ from run to run, so both are taken out before the
  // exact comparison of the rest.
  status["selfTest"].erase("ms");
  status.erase("dataDir");
  EXPECT_EQ(status, json::parse(R"({"backend":"cuda","bundledRuntime":false,"detail":null,
      "driver":{"cuda":"12.4","version":"555.42.02"},
      "fake":false,"gpus":[{"computeCapability":"8.6","name":"Fake GPU 0","vramMB":8192}],
      "minDriver":"525.60","minDriverCuda":"12.0","mode":"auto","reason":null,"selfTest":{"status":"passed"}})"));
  EXPECT_NE(run.log.find("compute backend: cuda gpus=[{"), std::string::npos) << run.log;
  auto failed = run_start({}, Build::failing);
  EXPECT_EQ(failed.seen["status"]["detail"], "ggml_cuda_init: failed to initialize CUDA");
  // A failed test carries the error in place of the duration, with the same text as the status
  // detail.
  EXPECT_EQ(failed.seen["status"]["selfTest"],
            json({{"status", "failed"}, {"error", "ggml_cuda_init: failed to initialize CUDA"}}));
  EXPECT_NE(failed.log.find("compute backend: cpu reason=\"self_test_failed\""), std::string::npos) << failed.log;
}

// ORVIX_LLAMA_GPU has no value at the start, and the child sets it to "7" while the test is held.
// When the test passes, the state from the start wins, so "7" is replaced by the unset mark.
TEST(GpuProbeStart, PassedTestMarksSettingsUnsetThatHadNoValue) {
  auto run = run_start({{"GPU_CHILD_SET_LLAMA", "7"}}, Build::held);
  // Certain rather than a matter of timing, as the held server cannot finish before this status is
  // read.
  EXPECT_EQ(run.seen["first"]["selfTest"]["status"], "running");
  EXPECT_EQ(run.seen["first"]["backend"], "cuda");
  EXPECT_EQ(run.seen["status"]["selfTest"]["status"], "passed");
  EXPECT_EQ(run.seen["llama"], "<unset>");
}

TEST(GpuProbeStart, ForcedCpu) {
  auto mode_file = [](const std::string& text) {
    // The text is captured by value because the returned function runs later, when the argument of
    // mode_file is gone.
    return [text](testing::TempDir& dir) { testing::write_text(dir.file("data/compute-mode.json"), text); };
  };
  // The variable accepts "1" or "true" in any case but is not trimmed, so " 1" does nothing. The
  // file's mode must be exactly "cpu", and a file that does not parse is ignored. Either source is
  // enough: a variable of 0 does not cancel the file.
  struct Case {
    const char* name;
    Env env;
    std::function<void(testing::TempDir&)> prepare;
    bool forced;
  } cases[] = {
      {"TRUE", {{"ORVIX_FORCE_CPU", "TRUE"}}, {}, true},
      {"1", {{"ORVIX_FORCE_CPU", "1"}}, {}, true},
      {"a blank before 1", {{"ORVIX_FORCE_CPU", " 1"}}, {}, false},
      {"yes", {{"ORVIX_FORCE_CPU", "yes"}}, {}, false},
      {"the file's cpu", {}, mode_file(R"({"mode":"cpu"})"), true},
      {"the file's CPU", {}, mode_file(R"({"mode":"CPU"})"), false},
      {"a malformed file", {}, mode_file(R"({"mode":"cpu")"), false},
      {"a setting of 0 still reads the file", {{"ORVIX_FORCE_CPU", "0"}}, mode_file(R"({"mode":"cpu"})"), true},
  };
  for (const auto& c : cases) {
    auto run = run_start(c.env, Build::passing, c.prepare);
    const auto& status = run.seen["status"];
    if (c.forced) {
      EXPECT_EQ(status["reason"], "forced_cpu") << c.name;
      EXPECT_EQ(status["mode"], "cpu") << c.name;
      EXPECT_EQ(status["backend"], "cpu") << c.name;
      EXPECT_EQ(status["selfTest"], json({{"status", "not_run"}})) << c.name;
      EXPECT_EQ(status["detail"], nullptr) << c.name;
      EXPECT_EQ(run.seen["llama"], "0") << c.name;
      EXPECT_EQ(run.seen["whisper"], "0") << c.name;
      // Forcing the CPU does not hide the hardware: the GPU is still reported as present, though
      // the backend is "cpu" and the self test is skipped.
      EXPECT_EQ(run.seen["present"], true) << c.name;
      EXPECT_FALSE(run.test_ran) << c.name;
    } else {
      EXPECT_EQ(status["reason"], nullptr) << c.name << status;
      EXPECT_EQ(status["mode"], "auto") << c.name;
      EXPECT_TRUE(run.test_ran) << c.name;
    }
  }
}

TEST(GpuProbeStart, FakeReasons) {
  // The value is trimmed but compared with its case, so " no_driver\n" works and
  // "Self_Test_Failed" is ignored, as is a word that is no known reason. In ignored rows `detail`
  // and `self_test` are not compared.
  struct Case {
    const char* value;
    json reason;
    json detail;
    json self_test;
    bool fake;
  } cases[] = {
      {"self_test_failed", "self_test_failed", "ORVIX_GPU_PROBE_FAKE",
       json({{"status", "failed"}, {"error", "ORVIX_GPU_PROBE_FAKE"}}), true},
      {" no_driver\n", "no_driver", nullptr, json({{"status", "not_run"}}), true},
      {"vram_too_small", "vram_too_small", nullptr, json({{"status", "not_run"}}), true},
      {"Self_Test_Failed", nullptr, nullptr, nullptr, false},
      {"gpu_ok", nullptr, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    auto run = run_start({{"ORVIX_GPU_PROBE_FAKE", c.value}}, Build::passing);
    const auto& status = run.seen["status"];
    EXPECT_EQ(status["fake"], c.fake) << c.value;
    EXPECT_EQ(status["reason"], c.reason) << c.value;
    if (c.fake) {
      EXPECT_EQ(status["backend"], "cpu") << c.value;
      EXPECT_EQ(status["detail"], c.detail) << c.value;
      EXPECT_EQ(status["selfTest"], c.self_test) << c.value;
      // A fake reason replaces the hardware probe, so there is no driver and no GPU list to show,
      // although the fake library could supply both.
      EXPECT_EQ(status["driver"], nullptr) << c.value;
      EXPECT_EQ(status["gpus"], json::array()) << c.value;
      EXPECT_EQ(run.seen["llama"], "0") << c.value;
      EXPECT_EQ(run.seen["whisper"], "0") << c.value;
      EXPECT_FALSE(run.test_ran) << c.value;
    } else {  // the hardware was probed: the fake library's GPUs
      EXPECT_EQ(status["gpus"].size(), 2u) << c.value;
      EXPECT_TRUE(run.test_ran) << c.value;
    }
  }
}

TEST(GpuProbeStart, WithoutTheLibraryThePciTreeDecides) {
  // The first device has another vendor and must be passed over. The second has the NVIDIA vendor
  // and a display class (03), with a blank before the vendor to show that it is trimmed.
  auto nvidia_display = [](testing::TempDir& dir) {
    write_pci_device(dir, "0000:00:01.0", "0x8086\n", "0x060000\n");
    write_pci_device(dir, "0000:01:00.0", " 0x10de\n", "0x030000\n");
  };
  auto nvidia_audio = [](testing::TempDir& dir) { write_pci_device(dir, "0000:01:00.1", "0x10de\n", "0x040300\n"); };
  // The class file is written and then removed, which leaves a device with a vendor but no
  // readable class; it may not count as a display.
  auto no_class = [](testing::TempDir& dir) {
    write_pci_device(dir, "0000:01:00.0", "0x10de\n", "");
    fs::remove(dir.file("pci/0000:01:00.0/class"));
  };
  auto no_tree = [](testing::TempDir& dir) { fs::remove_all(dir.file("pci")); };
  // With an NVIDIA display in the tree the library's error decides: code 18 means a restart is
  // needed, anything else shown here means no driver. Without such a display the reason is
  // "no_nvidia_gpu" whatever the library said, yet its message is kept as the detail.
  struct Case {
    const char* name;
    Env env;
    std::function<void(testing::TempDir&)> prepare;
    std::string reason;
    std::string detail_start;
  } cases[] = {
      {"a driver updated without a restart", {{"FAKE_NVML_INIT", "18"}}, nvidia_display, "driver_restart",
       "driver/library version mismatch (18)"},
      {"a driver that does not start", {{"FAKE_NVML_INIT", "3"}}, nvidia_display, "no_driver", "nvmlInit failed (3)"},
      {"no library at all", {{"NO_NVML", "1"}}, nvidia_display, "no_driver", "NVML not found ("},
      {"only NVIDIA audio", {{"FAKE_NVML_INIT", "18"}}, nvidia_audio, "no_nvidia_gpu", "driver/library"},
      {"an unreadable class", {{"FAKE_NVML_INIT", "18"}}, no_class, "no_nvidia_gpu", "driver/library"},
      {"no PCI tree", {{"NO_NVML", "1"}}, no_tree, "no_nvidia_gpu", "NVML not found ("},
  };
  for (const auto& c : cases) {
    auto run = run_start(c.env, Build::passing, c.prepare);
    const auto& status = run.seen["status"];
    EXPECT_EQ(status["reason"], c.reason) << c.name;
    // Stops the case here when the detail is null, since get<std::string>() on the next line would
    // throw.
    ASSERT_TRUE(status["detail"].is_string()) << c.name << status;
    EXPECT_TRUE(status["detail"].get<std::string>().starts_with(c.detail_start)) << c.name << status;
    EXPECT_EQ(status["driver"], nullptr) << c.name;
    EXPECT_EQ(status["gpus"], json::array()) << c.name;
    EXPECT_EQ(run.seen["llama"], "0") << c.name;
    EXPECT_EQ(run.seen["present"], false) << c.name;
    EXPECT_FALSE(run.test_ran) << c.name;
  }
}

// ---- parsers, in process ------------------------------------------------------

TEST(GpuProbeParse, MostFreeGpu) {
  // A tie goes to the later line. A choice needs at least two readable lines, so "1, lots" leaves
  // GPU 0 alone and gives none. A plus sign, blanks and a carriage return do no harm: +1000 beats
  // 900.
  struct Case {
    const char* text;
    std::optional<std::string> choice;
  } cases[] = {
      {"0, 1000\n1, 1000\n", "1"},
      {"0, 3000\n1, 1000\n", "0"},
      {"0, 1000\n1, 2000\r\n2, 1500\n", "1"},
      {"0, 1000\n", std::nullopt},
      {"0, 1000\n1, lots\n", std::nullopt},
      {"0, +1000\n 1 , 900\n", "0"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gpu_probe::pick_gpu_most_free(c.text), c.choice) << c.text;
}

TEST(GpuProbeParse, TotalVramLine) {
  // Only the word "disabled", in any case, turns the display off; an absent field or "[N/A]"
  // leaves it on, which yields the smaller budget. Further fields are ignored. A total that does
  // not parse, such as -1, becomes 0 while the display is still read.
  struct Case {
    const char* text;
    std::uint64_t total;
    bool display;
  } cases[] = {
      {"8192, Enabled\n", 8192, true}, {"8192, Disabled\n", 8192, false}, {"8192\n", 8192, true},
      {"8192, disabled, x\n", 8192, false}, {"+8192 , [N/A]\n", 8192, true}, {"", 0, true},
      {"-1, Disabled", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gpu_probe::parse_total_vram(c.text), std::make_pair(c.total, c.display)) << c.text;
  }
}

TEST(GpuProbeParse, PerProcessVram) {
  // The largest reading of the pid wins: 900, 1300 and 1100 give 1300, and the 5000 of process 17
  // is skipped. The pid is compared whole, so 42420 is no match for 4242. Lines without a usable
  // number are passed over, and no match gives no value rather than 0.
  struct Case {
    const char* report;
    std::optional<std::uint64_t> mb;
  } cases[] = {
      {"4242, 900\n", 900},
      {"17, 5000\n4242, 900\n4242, 1300\n4242, 1100\n", 1300},
      {"4242, \n4242, lots\n4242, 700\n", 700},
      {"+4242, +800\r\n", 800},
      {"42420, 900\n", std::nullopt},
      {"4242\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mb::parse_process_vram(c.report, 4242), c.mb) << c.report;
  // The report's 2500 is above the 2000 passed in, so 2500 is the result.
  EXPECT_EQ(mb::max_process_vram("4242, 100\n4242, 2500\n", 4242, 2000), 2500u);
}

}  // namespace gpu_probe_test
}  // namespace orvix
