/*
 * Turns a bot's start request into command lines for Docker or Podman, runs them and remembers the
 * resulting containers. A start goes through workspace check, runtime detection, image resolution
 * (which may pull or build), removal of the bot's old container, the Airlock gate and finally the
 * run command, with progress events on the way. The free functions only compute mounts, names,
 * hashes and argument lists; the class runs the commands. Its shared state is the container table,
 * the cached executable, the gate and two lock maps. Starts are serialised per bot and image
 * builds per recipe.
 */
#include "containers/cli_runtime.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "containers/operations.hpp"
#include "containers/validate.hpp"
#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/process/host_command.hpp"
#include "core/text.hpp"

namespace vf::containers {

namespace stdfs = std::filesystem;

// An environment variable that is set but empty counts as unset, so the default reference stays.
// The probe timeout has no variable here.
ContainerSettings ContainerSettings::from_env() {
  ContainerSettings s;
  if (const char* v = std::getenv("VF_CONTAINERS_SANDBOX_IMAGE"); v && *v) s.sandbox_image = v;
  if (const char* v = std::getenv("VF_CONTAINERS_WEB_HELPER_IMAGE"); v && *v) s.web_helper_image = v;
  if (const char* v = std::getenv("VF_CONTAINERS_AIRLOCK_IMAGE"); v && *v) s.airlock_proxy_image = v;
  return s;
}

// ---- mounts ----

namespace {

// Canonicalising resolves symbolic links and needs the path to exist, so a missing or unreadable
// path gives no value instead of an exception.
std::optional<stdfs::path> canonical_or_none(const std::string& path) {
  std::error_code ec;
  auto out = stdfs::canonical(stdfs::path(path), ec);
  if (ec) return std::nullopt;
  return out;
}

// Compares whole path components, not text: /data/work lies under /data, but /database does not. A
// path counts as being under itself.
bool is_under(const stdfs::path& target, const stdfs::path& root) {
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t)
    if (t == target.end() || *t != *r) return false;
  return true;
}

// The path text with "\" as "/", "." and ".." worked out, for hashing.
std::string normalized_for_hash(std::string_view raw) {
  std::string p(text::trim(raw));
  for (auto& c : p)
    if (c == '\\') c = '/';
  // The prefix (drive, "//" or "/") is kept apart from the segments, so that ".." can never remove
  // it.
  std::string prefix;
  if (p.size() >= 3 && p[1] == ':' && p[2] == '/') prefix = p.substr(0, 3);
  else if (p.starts_with("//")) prefix = "//";
  else if (p.starts_with("/")) prefix = "/";
  std::vector<std::string> segs;
  std::size_t start = prefix.size();
  while (start <= p.size()) {
    auto end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string seg = p.substr(start, end - start);
    if (seg == "..") {
      // With a prefix, a ".." at the top is dropped: "/../a" becomes "/a". A relative path has no
      // known parent, so there it is kept: "../a" stays "../a".
      if (!segs.empty() && segs.back() != "..") segs.pop_back();
      else if (prefix.empty()) segs.push_back(seg);
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    start = end + 1;
  }
  std::string out = prefix;
  for (std::size_t i = 0; i < segs.size(); ++i) out += (i ? "/" : "") + segs[i];
  if (segs.empty()) {
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    // An "//" without segments has been cut to "/" by the loop above; clearing it here makes it
    // end as "." and keeps it apart from the real root "/".
    if (out == "/" && prefix != "/") out.clear();
    if (out.empty()) out = ".";
  }
  // Drive and "//" paths are lower-cased, so spellings that differ only in ASCII case hash alike:
  // "C:\Data\..\Logs" and "c:/logs" both give "c:/logs". Other paths keep their case.
  if ((out.size() >= 3 && out[1] == ':' && out[2] == '/') || out.starts_with("//")) out = text::ascii_lower(out);
  return out;
}

}  // namespace

// The hash is not cryptographic; it only keeps mount names apart. A 32-bit value needs at most 7
// digits in base 36, so the result has 6 or 7 characters. Changing the constants or the digits
// would rename existing mounts inside containers.
std::string path_hash_base36(std::string_view normalized) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : normalized) {
    h ^= c;
    h *= 16777619u;
  }
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // Digits come out lowest first, hence the insertion at the front. The do-while yields "0" for a
  // zero hash, which the padding then fills up to six digits.
  do {
    out.insert(out.begin(), kDigits[h % 36]);
    h /= 36;
  } while (h);
  while (out.size() < 6) out.insert(out.begin(), '0');
  return out;
}

std::string directory_mount_name(std::string_view path) {
  std::string p(path);
  for (auto& c : p)
    if (c == '\\') c = '/';
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Takes the text after the last slash, or the whole path when there is none: "C:\Users\Reports\"
  // has become "C:/Users/Reports" by now and gives "Reports".
  std::string last = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
  // A bare drive such as "D:", a dot name or invalid UTF-8 offers no usable folder name; clearing
  // it leads to the "directory" fallback.
  if ((last.size() == 2 && last[1] == ':') || last == ".." || last == "." || !text::is_valid_utf8(last)) last.clear();
  std::string out = text::ascii_slug(last, "._");
  return out.empty() ? "directory" : out;
}

// Gives the mounts that come from the policy itself, independent of the bot's own directory
// entries. Order follows the policy's list.
std::vector<ContainerMount> allowed_root_mounts(const policies::MountAllowlist& policy, const std::string& workspace) {
  // A workspace that cannot be canonicalised is compared as written, so the overlap test below
  // still runs.
  const stdfs::path ws = canonical_or_none(workspace).value_or(stdfs::path(workspace));
  std::vector<ContainerMount> out;
  for (const auto& root : policy.allowed_roots) {
    // The "*" entry is a wildcard and names no folder that could be mounted.
    if (root.path == "*") continue;
    const auto real = canonical_or_none(root.path);
    // Skips roots that don't exist and any overlap with the workspace in either direction, since
    // the workspace has its own mount at /workspace.
    if (!real || is_under(ws, *real) || is_under(*real, ws)) continue;
    // The number is the count of mounts so far, not the position in the policy, so skipped roots
    // leave no gap: if the first of three roots is skipped, the others become 0 and 1.
    out.push_back({normalize_host_path(fs::path_to_string_lossy(*real)),
                   fmt::format("/mnt/veldra/allowed/{}", out.size()), !root.read_write});
  }
  return out;
}

// Works in two passes: the first counts how often each folder name occurs, the second assigns the
// final names. The first entry that the policy refuses fails the whole call, so a partial list is
// never returned.
Result<std::vector<ContainerMount>> build_mounts(const policies::MountAllowlist& policy, const std::string& workspace,
                                                 const std::vector<DirectoryAccessEntry>& entries) {
  auto mounts = allowed_root_mounts(policy, workspace);
  struct Item {
    std::string path;
    // Points into the caller's entries, which stay alive and unchanged for the whole call.
    const DirectoryAccessEntry* entry;
    std::string base;
  };
  std::vector<Item> items;
  std::map<std::string, int> counts;
  for (const auto& e : entries) {
    std::string path(text::trim(e.path));
    // Blank entries are skipped, not refused.
    if (path.empty()) continue;
    auto base = directory_mount_name(path);
    ++counts[base];
    items.push_back({std::move(path), &e, std::move(base)});
  }
  std::set<std::string> taken;
  for (const auto& item : items) {
    VF_TRY(auto real, policies::resolve_allowed_root(item.path, policy));
    // When a name occurs more than once, each holder gets the hash, not just the later ones. For
    // "/a/docs" and "/b/docs" both become "docs-" plus their own hash, so swapping the entries
    // doesn't swap the names.
    std::string name = counts[item.base] > 1 ? item.base + "-" + path_hash_base36(normalized_for_hash(item.path))
                                             : item.base;
    // A clash can remain, for example when the same path is listed twice and so hashes alike. The
    // later one then gets "-2", the next "-3", and so on, as two mounts can't share a container
    // path.
    if (taken.contains(name)) {
      for (int n = 2;; ++n) {
        auto candidate = fmt::format("{}-{}", name, n);
        if (!taken.contains(candidate)) {
          name = std::move(candidate);
          break;
        }
      }
    }
    taken.insert(name);
    // Just the exact text "read_only", after trimming, makes the mount read-only.
    mounts.push_back({normalize_host_path(real), "/mounts/" + name, text::trim(item.entry->access) == "read_only"});
  }
  return mounts;
}

// ---- run arguments ----

void push_proxy_env_args(std::vector<std::string>& args, const std::string& proxy) {
  // Programs differ in whether they read the upper-case or the lower-case variable, so both are
  // set.
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    args.insert(args.end(), {"-e", fmt::format("{}={}", name, proxy)});
  // Loopback traffic stays inside the container; through the proxy, "localhost" would mean the
  // proxy's own host.
  args.insert(args.end(), {"-e", "NO_PROXY=localhost,127.0.0.1,::1", "-e", "no_proxy=localhost,127.0.0.1,::1"});
}

// Builds everything after the executable. The tool reads options only up to the image name, so
// each new option must be added before the last insertion.
std::vector<std::string> bot_container_run_args(const RunArgsInput& in) {
  std::vector<std::string> a{"run",        "-d",
                             "--name",     in.container_name,
                             "--label",    "veldra-orlix.managed=true",
                             "--label",    "veldra-orlix.bot_id=" + in.bot_id,
                             "--cap-drop", "ALL"};
  // All capabilities were dropped above; these five are given back so that root in the container
  // can still change file owners, bypass file permissions and switch users.
  for (const char* cap : {"CHOWN", "DAC_OVERRIDE", "FOWNER", "SETGID", "SETUID"}) a.insert(a.end(), {"--cap-add", cap});
  // With "sleep" as the entry point, the "infinity" after the image becomes its argument, which
  // keeps the container alive whatever the image would run by default.
  a.insert(a.end(), {"--security-opt", "no-new-privileges", "--pids-limit", "256", "--entrypoint", "sleep", "--user",
                     "root", "-e", "HOME=/workspace", "--tmpfs", "/tmp:rw,noexec,nosuid,nodev", "--tmpfs",
                     "/run:rw,noexec,nosuid,nodev", "-w", "/workspace"});
  if (in.cpu_limit) {
    // Two decimals, then trailing zeros and a bare point are cut: 1.5 goes "1.50" to "1.5", and 10
    // goes "10.00" to "10." to "10". The point stops the loop, so zeros of the whole part survive.
    std::string cpus = fmt::format("{:.2f}", *in.cpu_limit);
    while (cpus.ends_with('0')) cpus.pop_back();
    if (cpus.ends_with('.')) cpus.pop_back();
    a.insert(a.end(), {"--cpus", cpus});
  }
  if (in.memory_limit_mb) a.insert(a.end(), {"--memory", fmt::format("{}m", *in.memory_limit_mb)});
  switch (in.network_mode) {
    case ContainerNetworkMode::off: a.insert(a.end(), {"--network", "none"}); break;
    // No option here means the tool's default network.
    case ContainerNetworkMode::direct: break;
    case ContainerNetworkMode::proxy_enforced:
      if (in.airlock) {
        a.insert(a.end(), {"--network", in.airlock->internal_network_name});
        push_proxy_env_args(a, in.airlock->proxy_url);
      } else {
        // Without a proxy description the container gets no network at all; it must not fall back
        // to a direct connection.
        a.insert(a.end(), {"--network", "none"});
      }
      break;
  }
  if (is_podman_binary(in.runtime_bin) && in.rootless_podman) a.emplace_back("--userns=keep-id");
  a.insert(a.end(), {"-v", in.workspace_host + ":/workspace"});
  for (const auto& m : in.mounts)
    a.insert(a.end(), {"-v", m.host_path + ":" + m.container_path + (m.read_only ? ":ro" : "")});
  // The image has to come first among the positional arguments, as whatever follows it is passed
  // to the entry point.
  a.insert(a.end(), {in.image, "infinity"});
  return a;
}

// ---- environment images ----

Result<std::string> environment_recipe_hash(const ContainerEnvironmentSpec& recipe, const std::string& base_image) {
  // Hashes the validated form, so the result depends on what validation returns, not on the
  // caller's raw spelling.
  VF_TRY(auto normal, validate_environment_recipe(recipe));
  nlohmann::json canonical = nlohmann::json::object();  // keys in ascending byte order
  canonical["apt_packages"] = normal.apt_packages;
  // As the base image is part of the hash, switching the sandbox image leads to new environment
  // images instead of reusing ones built on the old base.
  canonical["base_image"] = base_image;
  canonical["python_packages"] = normal.python_packages;
  // An unset id leaves the key out altogether; setting or changing it gives a new hash and thereby
  // forces a rebuild with the same packages.
  if (normal.rebuild_id) canonical["rebuild_id"] = *normal.rebuild_id;
  canonical["recipe_version"] = "1";
  std::string text;
  try {
    // The JSON library throws when a string is not valid UTF-8; the exception is turned into a
    // failed result here.
    text = canonical.dump();
  } catch (const std::exception& e) {
    return fail(std::string("Failed to prepare container tools recipe: ") + e.what());
  }
  return crypto::sha256_hex(text);
}

// The tag follows from the recipe alone, so asking whether the image exists is the same as asking
// whether this recipe was already built.
std::string environment_image_name(const std::string& hash) { return "veldra-orlix/env:" + hash.substr(0, 16); }
std::string environment_build_container_name(const std::string& hash) {
  return "veldra-orlix-env-build-" + hash.substr(0, 12);
}

namespace {
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}
}  // namespace

// The endless sleep keeps the container running once started, which the later "exec" steps need.
std::vector<std::string> environment_create_args(const std::string& container, const std::string& base_image) {
  return {"create", "--name", container, base_image, "sleep", "infinity"};
}

std::vector<std::string> container_start_args(const std::string& container) { return {"start", container}; }

// Needs a running container, and must come before the install, which looks packages up in the
// lists fetched here.
std::vector<std::string> apt_update_args(const std::string& container) {
  return {"exec", "-u", "root", container, "env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "update"};
}

std::vector<std::string> apt_install_args(const std::string& container, const std::vector<std::string>& names) {
  std::vector<std::string> a{"exec",    "-u",
                             "root",    container,
                             "env",     "DEBIAN_FRONTEND=noninteractive",
                             "apt-get", "install",
                             "-y",      "--no-install-recommends"};
  a.insert(a.end(), names.begin(), names.end());
  return a;
}

// Goes through a shell because the "*" has to be expanded inside the container; "exec" alone would
// pass it on literally.
std::vector<std::string> apt_lists_cleanup_args(const std::string& container) {
  return {"exec", "-u", "root", container, "sh", "-lc", "rm -rf /var/lib/apt/lists/*"};
}

// "--no-cache-dir" keeps downloads out of the image to be saved, and "--break-system-packages"
// lets pip install into a Python that Debian marks as managed by apt.
std::vector<std::string> pip_install_args(const std::string& container, const std::vector<std::string>& names) {
  std::vector<std::string> a{"exec", "-u",  "root",    container,        "python3",
                             "-m",   "pip", "install", "--no-cache-dir", "--break-system-packages"};
  a.insert(a.end(), names.begin(), names.end());
  return a;
}

// Each "--change" is a Dockerfile instruction applied to the saved image. The labels record base,
// hash and packages, so an image can be traced back to its recipe; package names are joined with
// commas.
std::vector<std::string> environment_commit_args(const std::string& container, const std::string& image,
                                                 const std::string& hash, const std::string& base_image,
                                                 const ContainerEnvironmentSpec& recipe) {
  const std::vector<std::string> changes{"LABEL veldra-orlix.managed=true",
                                         "LABEL veldra-orlix.image.kind=environment",
                                         "LABEL veldra-orlix.base=" + base_image,
                                         "LABEL veldra-orlix.recipe_hash=" + hash,
                                         "LABEL veldra-orlix.recipe_version=1",
                                         "LABEL veldra-orlix.apt_packages=" + joined(recipe.apt_packages),
                                         "LABEL veldra-orlix.python_packages=" + joined(recipe.python_packages),
                                         "WORKDIR /workspace"};
  std::vector<std::string> a{"commit"};
  for (const auto& change : changes) a.insert(a.end(), {"--change", change});
  a.insert(a.end(), {container, image});
  return a;
}

// ---- the runtime ----

CliContainerRuntime::CliContainerRuntime(std::optional<ipc::WeakAppHandle> app, ContainerSettings settings,
                                         AirlockGate gate)
    : app_(std::move(app)), settings_(std::move(settings)) {
  // Goes through the setter so that a null gate is replaced by the refusing one; start_locked
  // calls the gate without testing it for null.
  set_airlock_gate(std::move(gate));
}

void CliContainerRuntime::set_airlock_gate(AirlockGate gate) {
  if (!gate) {
    gate = [](std::string, std::optional<policies::NetworkGuardProxyRules>,
              StartupReporter) -> async::Task<Result<AirlockSpec>> { co_return fail(std::string(kAirlockNotSetUp)); };
  }
  // Held just for the assignment. A start that has already copied the old gate goes on with that
  // copy.
  std::lock_guard lock(gate_mutex_);
  gate_ = std::move(gate);
}

async::Task<std::size_t> CliContainerRuntime::count_airlock_containers() {
  auto guard = co_await containers_lock_.lock();
  std::size_t n = 0;
  for (const auto& [id, record] : containers_) n += record.airlock.has_value() ? 1 : 0;
  co_return n;
}

StartupReporter CliContainerRuntime::startup_reporter(const std::string& bot_id) {
  // The weak pointer keeps a stored reporter from extending the runtime's life. It works only when
  // the runtime is owned by a shared_ptr; otherwise the pointer is empty and every report is
  // dropped.
  return [weak = weak_from_this(), bot_id](std::string_view stage, std::optional<double> progress,
                                           const std::string& message, std::string_view status) {
    if (auto self = weak.lock()) self->emit_bot_startup(bot_id, stage, progress, message, status);
  };
}

// Events are best effort: without an application, or once it is gone, the call does nothing and
// the start goes on.
void CliContainerRuntime::emit_bot_startup(const std::string& bot_id, std::string_view stage,
                                           std::optional<double> progress, std::string_view message,
                                           std::string_view status) {
  if (!app_) return;
  auto app = app_->lock();
  if (!app) return;
  nlohmann::ordered_json payload;
  payload["bot_id"] = bot_id;
  payload["stage"] = stage;
  // JSON has no NaN or infinity, so these are sent as null, just like a step without a known
  // progress.
  if (progress && std::isfinite(*progress)) payload["progress"] = *progress;
  else payload["progress"] = nullptr;
  payload["message"] = message;
  payload["status"] = status;
  app->emit(kBotStartupEvent, payload);
}

async::Task<ContainerRuntimeStatus> CliContainerRuntime::detect_runtime() {
  std::optional<std::string> cached;
  {
    // The lock covers just the copy; the probe below runs without it, so a slow tool doesn't hold
    // up other callers.
    auto guard = co_await cache_lock_.lock();
    cached = cached_runtime_bin_;
  }
  if (cached) {
    auto probe = probe_binary(*cached, settings_.probe_timeout);
    if (auto found = co_await std::move(probe)) co_return available_status(found->first, found->second);
    // The cached executable no longer answers, so it is forgotten before the full search. This
    // guard ends with the block, before the same lock is taken again below.
    auto guard = co_await cache_lock_.lock();
    cached_runtime_bin_.reset();
  }
  auto full = probe_runtime(settings_.probe_timeout);
  auto status = co_await std::move(full);
  auto guard = co_await cache_lock_.lock();
  if (auto found = available_runtime(status)) cached_runtime_bin_ = found->first;
  else cached_runtime_bin_.reset();
  co_return status;
}

Result<std::vector<ContainerMount>> CliContainerRuntime::build_bot_container_mounts(
    const policies::MountAllowlist& allowlist, const std::string& workspace_path,
    const std::vector<DirectoryAccessEntry>& directory_access) {
  return build_mounts(allowlist, workspace_path, directory_access);
}

std::shared_ptr<async::AsyncMutex> CliContainerRuntime::start_lock(const std::string& bot_id) {
  std::lock_guard lock(start_locks_mutex_);
  // Creates the bot's entry on first use. The caller gets shared ownership and waits for the lock
  // after this mutex is released, so a long start of one bot doesn't block others.
  auto& slot = start_locks_[bot_id];
  if (!slot) slot = std::make_shared<async::AsyncMutex>();
  return slot;
}

async::Task<Result<BotContainer>> CliContainerRuntime::start_bot_container(BotContainerRequest request) {
  // One start at a time per bot: two would race on the container name.
  auto lock = start_lock(request.bot_id);
  auto guard = co_await lock->lock();
  auto task = start_locked(std::move(request));
  co_return co_await std::move(task);
}

// Emits the pull event only when a pull is needed; an image that is already present costs one
// query and no event.
async::Task<Status> CliContainerRuntime::ensure_image(const std::string& bin, const std::string& image,
                                                      const std::string& bot_id, std::string_view stage,
                                                      std::string_view message) {
  auto check = image_exists(bin, image);
  VF_CO_TRY(auto present, co_await std::move(check));
  if (present) co_return Status{};
  emit_bot_startup(bot_id, stage, std::nullopt, message, "running");
  auto pull = pull_image(bin, image);
  if (auto pulled = co_await std::move(pull); !pulled) {
    emit_bot_startup(bot_id, "error", std::nullopt, pulled.error(), "failed");
    co_return pulled;
  }
  co_return Status{};
}

// Picks one of three sources: the request's own image, the plain sandbox image, or an environment
// image built from the sandbox image plus packages. On success the returned image is present
// locally.
async::Task<Result<std::string>> CliContainerRuntime::resolve_image(const std::string& bin,
                                                                    const BotContainerRequest& request) {
  if (settings_.sandbox_image.starts_with('-')) co_return fail("Invalid sandbox image setting.");
  VF_CO_TRY(auto recipe, validate_environment_recipe(request.environment));
  if (request.image) {
    VF_CO_TRY(auto custom, validate_image_name(*request.image));
    // A custom image is used exactly as given, so there is no build that could add the packages.
    if (recipe.has_packages()) co_return fail("Choose either a custom image or extra tools, not both.");
    auto ensure = ensure_image(bin, custom, request.bot_id, "pull-image", "Pulling container image.");
    VF_CO_TRY_VOID(co_await std::move(ensure));
    co_return custom;
  }
  if (!recipe.has_packages()) {
    auto ensure = ensure_image(bin, settings_.sandbox_image, request.bot_id, "pull-image",
                               "Pulling Veldra Fenn image.");
    VF_CO_TRY_VOID(co_await std::move(ensure));
    co_return settings_.sandbox_image;
  }
  // An environment image: built once per recipe, under that recipe's lock. The first look runs
  // without the lock, so a start whose image is there never waits for a build.
  VF_CO_TRY(auto hash, environment_recipe_hash(recipe, settings_.sandbox_image));
  const std::string env_image = environment_image_name(hash);
  auto first_check = image_exists(bin, env_image);
  VF_CO_TRY(auto already, co_await std::move(first_check));
  if (already) co_return env_image;
  // The lock belongs to the recipe hash: two bots with the same recipe share one build, while
  // different recipes can build at the same time.
  auto lock = build_lock(hash);
  auto guard = co_await lock->lock();
  // The second look is needed because another start may have finished this very build while this
  // one waited for the lock.
  auto check = image_exists(bin, env_image);
  VF_CO_TRY(auto present, co_await std::move(check));
  if (present) co_return env_image;
  auto base = ensure_image(bin, settings_.sandbox_image, request.bot_id, "pull-image", "Pulling Veldra Fenn image.");
  VF_CO_TRY_VOID(co_await std::move(base));
  auto build = build_environment_image(bin, recipe, hash, env_image, request.bot_id);
  VF_CO_TRY_VOID(co_await std::move(build));
  co_return env_image;
}

std::shared_ptr<async::AsyncMutex> CliContainerRuntime::build_lock(const std::string& hash) {
  std::lock_guard lock(start_locks_mutex_);
  auto& slot = build_locks_[hash];
  if (!slot) slot = std::make_shared<async::AsyncMutex>();
  return slot;
}

// Folds both kinds of failure into one message: the tool could not be run, or it ended with an
// error status. Either way it reports the "error" event itself, so callers just pass the failure
// on.
async::Task<Status> CliContainerRuntime::build_step(const std::string& bin, std::vector<std::string> args,
                                                    std::string_view failure, const std::string& bot_id) {
  auto cmd = process::host_command(bin);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto run = process::output(std::move(cmd));
  auto out = co_await std::move(run);
  std::string message;
  if (!out) {
    message = std::string(failure) + ": " + out.error();
  } else if (!out->status.success()) {
    const auto detail = command_failure_detail(*out);
    message = detail.empty() ? std::string(failure) : std::string(failure) + ": " + detail;
  } else {
    co_return Status{};
  }
  emit_bot_startup(bot_id, "error", std::nullopt, message, "failed");
  co_return fail(message);
}

async::Task<Status> CliContainerRuntime::build_environment_image(const std::string& bin,
                                                                 const ContainerEnvironmentSpec& recipe,
                                                                 const std::string& hash, const std::string& image,
                                                                 const std::string& bot_id) {
  emit_bot_startup(bot_id, "build-image", 0.45, "Preparing container tools.", "running");
  const std::string name = environment_build_container_name(hash);
  // The build name follows from the hash, so a container left under it would make "create" fail
  // with a name conflict.
  auto stale = remove_container_by_name(bin, name);
  (void)co_await std::move(stale);  // a leftover of an interrupted build, if any
  // The steps sit in their own coroutine so that an early failure returns to this method and the
  // clean-up below still runs. It captures by reference, so both the lambda and these locals must
  // outlive the task, which they do as it is awaited here.
  auto steps = [&]() -> async::Task<Status> {
    const std::string base = settings_.sandbox_image;
    auto s1 = build_step(bin, environment_create_args(name, base), "Failed to create container tools workspace",
                         bot_id);
    VF_CO_TRY_VOID(co_await std::move(s1));
    auto s2 = build_step(bin, container_start_args(name), "Failed to start container tools workspace", bot_id);
    VF_CO_TRY_VOID(co_await std::move(s2));
    // Update, install and clean-up belong together; a recipe with Python packages only skips all
    // three.
    if (!recipe.apt_packages.empty()) {
      emit_bot_startup(bot_id, "build-image", 0.55, "Installing system tools.", "running");
      auto s3 = build_step(bin, apt_update_args(name), "Failed to update container package lists", bot_id);
      VF_CO_TRY_VOID(co_await std::move(s3));
      auto s4 = build_step(bin, apt_install_args(name, recipe.apt_packages), "Failed to install system tools", bot_id);
      VF_CO_TRY_VOID(co_await std::move(s4));
      auto s5 = build_step(bin, apt_lists_cleanup_args(name), "Failed to clean up container package lists", bot_id);
      VF_CO_TRY_VOID(co_await std::move(s5));
    }
    if (!recipe.python_packages.empty()) {
      emit_bot_startup(bot_id, "build-image", 0.65, "Installing Python tools.", "running");
      auto s6 = build_step(bin, pip_install_args(name, recipe.python_packages), "Failed to install Python tools",
                           bot_id);
      VF_CO_TRY_VOID(co_await std::move(s6));
    }
    emit_bot_startup(bot_id, "build-image", 0.75, "Saving container tools.", "running");
    // The commit comes last, so the image name exists only after all steps have succeeded.
    // resolve_image relies on this when it takes an existing name as a finished build.
    auto s7 = build_step(bin, environment_commit_args(name, image, hash, base, recipe),
                         "Failed to save container tools", bot_id);
    co_return co_await std::move(s7);
  };
  auto run = steps();
  auto result = co_await std::move(run);
  auto cleanup = remove_container_by_name(bin, name);
  (void)co_await std::move(cleanup);  // the build's outcome stands whatever the removal says
  co_return result;
}

// Runs with the bot's start lock held by start_bot_container. An error at any stage ends the
// start, and the table entry is written only after the container runs.
async::Task<Result<BotContainer>> CliContainerRuntime::start_locked(BotContainerRequest request) {
  // A reference into the coroutine's own copy of the request, so it stays valid across the awaits
  // as long as the request is not moved from.
  const std::string& bot_id = request.bot_id;
  VF_CO_TRY(auto workspace_real, policies::resolve_allowed_root(request.workspace_path, request.mount_allowlist));
  const std::string workspace_host = normalize_host_path(workspace_real);
  emit_bot_startup(bot_id, "prepare", 0.1, "Checking container image.", "running");

  auto status = co_await detect_runtime();
  const auto found = available_runtime(status);
  if (!found) {
    const auto text = runtime_unavailable_message(status, "Starting a container");
    emit_bot_startup(bot_id, "error", std::nullopt, text, "failed");
    co_return fail(text);
  }
  const std::string bin = found->first;
  const std::string name = bot_container_name(bot_id);

  auto resolve = resolve_image(bin, request);
  VF_CO_TRY(auto image, co_await std::move(resolve));
  // Fetches the helper image ahead of time; the bot container's arguments don't mention it. With
  // the network off it would be of no use.
  if (request.web_access && request.network_mode != ContainerNetworkMode::off) {
    if (settings_.web_helper_image.starts_with('-')) co_return fail("Invalid web access image setting.");
    auto helper = ensure_image(bin, settings_.web_helper_image, bot_id, "pull-web-helper", "Pulling web access image.");
    VF_CO_TRY_VOID(co_await std::move(helper));
  }
  // The container name is fixed per bot, so an old container must go before the name can be used
  // again. Doing this after the images are ready means that a failed pull or build leaves the old
  // container in place.
  auto removal = remove_container_by_name(bin, name);
  VF_CO_TRY_VOID(co_await std::move(removal));
  emit_bot_startup(bot_id, "start", 0.85, "Starting container.", "running");

  std::optional<AirlockSpec> airlock;
  if (request.network_mode == ContainerNetworkMode::proxy_enforced) {
    AirlockGate pass;
    {
      // Copies the gate under the mutex and calls it outside, since a std::mutex must not be held
      // across a co_await that may resume on another thread.
      std::lock_guard lock(gate_mutex_);
      pass = gate_;
    }
    auto gate = pass(bin, request.proxy_rules, startup_reporter(bot_id));
    // A refusal ends the start here, so a bot that must use the proxy doesn't get a container
    // without it.
    VF_CO_TRY(auto spec, co_await std::move(gate));
    airlock = std::move(spec);
  }

  bool rootless = false;
  if (is_podman_binary(bin)) {
    auto cmd = process::host_command(bin);
    cmd.arg_list(std::vector<std::string>{"info", "--format", "{{.Host.Security.Rootless}}"});
    auto probe = process::output(std::move(cmd), {.timeout = settings_.probe_timeout});
    auto info = co_await std::move(probe);
    // A failed or timed-out query, or an answer other than "true", counts as rootful, and the
    // "keep-id" option is left out.
    rootless = info && info->status.success() && text::trim(info->stdout_text) == "true";
  }
  // Filled by position, so the order must match the fields of RunArgsInput. Several neighbours are
  // plain strings, and swapping them would still compile.
  RunArgsInput in{bin,
                  bot_id,
                  name,
                  workspace_host,
                  request.mounts,
                  image,
                  request.network_mode,
                  airlock,
                  request.cpu_limit,
                  request.memory_limit_mb,
                  rootless};
  auto cmd = process::host_command(bin);
  cmd.arg_list(bot_container_run_args(in));
  auto run = process::output(std::move(cmd));
  auto out = co_await std::move(run);
  if (!out) co_return fail("Failed to start container: " + out.error());
  if (!out->status.success()) {
    // The tool's output may hold bytes that are not UTF-8; they are replaced because this text
    // goes into a JSON event.
    const auto text = "Container start failed: " + std::string(text::trim(text::utf8_lossy(out->stderr_text)));
    emit_bot_startup(bot_id, "error", std::nullopt, text, "failed");
    co_return fail(text);
  }
  BotContainer record{.container_name = name,
                      .runtime_bin = bin,
                      .workspace_host = workspace_host,
                      .mounts = request.mounts,
                      .image = image,
                      .airlock = airlock};
  {
    auto guard = co_await containers_lock_.lock();
    // Replaces an earlier record of the same bot. It is stored before the "ready" event, so a
    // listener that looks the bot up on that event finds it.
    containers_[bot_id] = record;
  }
  emit_bot_startup(bot_id, "ready", 1.0, "Container is ready.", "completed");
  co_return record;
}

// Gives the container name and the executable, in that order; callers pass them on the other way
// round. The record leaves the table before the tool is run, so it stays gone even when the stop
// or removal then fails.
async::Task<std::optional<std::pair<std::string, std::string>>> CliContainerRuntime::take_out(
    const std::string& bot_id) {
  std::optional<BotContainer> record;
  {
    auto guard = co_await containers_lock_.lock();
    if (auto it = containers_.find(bot_id); it != containers_.end()) {
      record = std::move(it->second);
      containers_.erase(it);
    }
  }
  // The recorded executable wins over the one detected now, because a container started with
  // Docker is not known to Podman, and the reverse.
  if (record) co_return std::pair{record->container_name, record->runtime_bin};
  auto bin = co_await current_runtime();
  if (!bin) co_return std::nullopt;
  // Without a record the name is worked out from the bot id, which also reaches a container
  // started by an earlier run of the application.
  co_return std::pair{bot_container_name(bot_id), *bin};
}

// Stopping also forgets the record, so find_bot_container returns nothing for this bot until its
// next start.
async::Task<Status> CliContainerRuntime::stop_bot_container(std::string bot_id) {
  auto target = co_await take_out(bot_id);
  if (!target) co_return Status{};  // no runtime and no record: nothing to stop
  auto stop = stop_container_by_name(target->second, target->first);
  co_return co_await std::move(stop);
}

async::Task<Status> CliContainerRuntime::remove_bot_container(std::string bot_id) {
  auto target = co_await take_out(bot_id);
  if (!target) co_return Status{};
  auto removal = remove_container_by_name(target->second, target->first);
  co_return co_await std::move(removal);
}

// Looks in the table only and doesn't ask the tool, so a container that ended by itself is still
// returned. The result is a copy, valid after the lock is released.
async::Task<std::optional<BotContainer>> CliContainerRuntime::find_bot_container(std::string bot_id) {
  auto guard = co_await containers_lock_.lock();
  if (auto it = containers_.find(bot_id); it != containers_.end()) co_return it->second;
  co_return std::nullopt;
}

}  // namespace vf::containers
