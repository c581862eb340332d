// Loaded by WebKit into the page's own process. A page that runs for days under chat load grows
// there for reasons that neither the engine nor the C allocator corrects by itself:
//  - the script collector counts only its own heap, not the native memory its objects hold, so
//    garbage holding much native memory and little script memory waits long for a collection;
//  - the engine keeps caches (fonts, layout, styles, compiled code) it drops only under memory
//    pressure, and on Linux it sees pressure only near a gigabyte;
//  - glibc's malloc gives back only the top of a heap; what is freed below stays in the process.
// So, when the process's private memory has grown by a step since the last pass (checked on the
// ticks below; an idle page costs one small read), the engine's own non-critical memory release runs
// (its caches, and the free heap pages handed back), and a full collection in the same wake. The
// collector destroys the objects it found dead only as it sweeps, over the seconds after, so the
// heap is trimmed again on the ticks of the next twenty seconds (on the next tick at least); growth
// over the lowest level reached meanwhile counts towards the next pass. The non-critical release keeps
// compiled code and the engine's larger caches, which under steady chat load build up between the
// engine's own rare clear-outs (tens of MiB, a saw-tooth over half an hour); so once the process
// has grown by a larger step since the last critical release, the pass is a critical one, which
// also drops them (the page compiles again what it still runs). The pass after a page has loaded is
// a non-critical one whatever the growth (loading is not cache build-up: what it compiled is the
// code the window runs as the user starts to use it, and dropping it made the first scroll of a
// list after it run at half speed), and the level it settles at is the baseline of both steps.
// Where the engine's library does not export that release, a full collection and a heap trim stand
// in for it. The host passes the timer's interval in seconds as the initialization data (0: off).
// The engine's code and constants that loading the page ran stay resident too, although an idle
// page runs little of them: ten seconds after the page's document has loaded (on the first tick
// with a page instead when that tick comes sooner), and when a pass has settled, the pages that are
// exact copies of a file are handed back (core/clean_file_pages.hpp); what runs later reads them
// again from the page cache.
#include <JavaScriptCore/JSBase.h>
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "core/clean_file_pages.hpp"
#include "desktop/internal/housekeeping_tick.hpp"

namespace {

constexpr std::size_t kGrowthStep = 8u << 20;
constexpr std::size_t kCriticalStep = 32u << 20;
constexpr gint64 kSettleMicroseconds = gint64{20} * G_USEC_PER_SEC;

struct Housekeeping {
  gpointer page = nullptr;  // the newest page, cleared when it goes (a weak pointer)
  std::size_t private_after_last_pass = 0;
  std::size_t private_after_critical_pass = 0;
  // After a pass the heap is trimmed on each tick up to this time, at least once; 0: not settling.
  gint64 settle_until = 0;
  // Whether the level this settling reaches becomes the baseline of the critical step too.
  bool rebase_critical = false;
  bool released_start_pages = false;
};

// The engine's library exports these for its own embedding layer; they are looked up by their
// full signatures, so a library whose release takes other arguments is simply not used.
struct EngineRelease {
  void* (*handler)() = nullptr;
  void (*release)(void*, bool critical, bool synchronous) = nullptr;
  void (*collect_now)(JSContextRef) = nullptr;
};

const EngineRelease& engine() {
  static const EngineRelease e = [] {
    EngineRelease r;
    r.handler = reinterpret_cast<void* (*)()>(dlsym(RTLD_DEFAULT, "_ZN3WTF21MemoryPressureHandler9singletonEv"));
    r.release = reinterpret_cast<void (*)(void*, bool, bool)>(
        dlsym(RTLD_DEFAULT, "_ZN3WTF21MemoryPressureHandler13releaseMemoryENS_8CriticalENS_11SynchronousE"));
    r.collect_now = reinterpret_cast<void (*)(JSContextRef)>(
        dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
    return r;
  }();
  return e;
}

// Resident pages not shared with a file, in bytes (0 when unreadable).
std::size_t private_resident() {
  unsigned long size = 0, resident = 0, shared = 0;
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  const bool ok = std::fscanf(f, "%lu %lu %lu", &size, &resident, &shared) == 3;
  std::fclose(f);
  return ok && resident > shared ? (resident - shared) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// One collection covers every page of the process: they share its script heap.
void collect(const Housekeeping& h) {
  if (!h.page) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(WEBKIT_WEB_PAGE(h.page));
  JSGlobalContextRef ctx = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!ctx) return;
  if (engine().collect_now) engine().collect_now(ctx);
  else JSGarbageCollect(ctx);
}

void pass(const Housekeeping& h, bool critical) {
  const EngineRelease& e = engine();
  if (e.handler && e.release) {
    e.release(e.handler(), critical, /*synchronous=*/true);
    // The non-critical release only asks the collector for a collection soon, on the engine's
    // timer, which comes later the longer its last collection took (on a loaded machine, up to
    // half a minute later, in a window already left alone). It is run here, in this wake; a
    // collection cancels that timer.
    if (!critical) collect(h);
    return;
  }
  collect(h);
  malloc_trim(0);
}

// With VF_PAGE_HOUSEKEEPING_TRACE naming a file, each pass (and the collection after a load that
// had none) adds a line there: which check ran it, whether it was critical, the private memory it
// started from, and when (seconds of the monotonic clock, which a test or bench reads as its own).
// The engine collects by itself too (a timer after its last collection, later the longer that
// took), so the collector's wakes alone do not tell a pass of ours from its own; the window tests
// and the window bench read this.
void trace(const char* what, std::size_t from) {
  static const char* const path = std::getenv("VF_PAGE_HOUSEKEEPING_TRACE");
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "ae")) {
    std::fprintf(f, "%s from %.1f MiB at %.1f\n", what, static_cast<double>(from) / (1u << 20),
                 static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC);
    std::fclose(f);
  }
}

// `after_load`: the pass that follows a page's load, never a critical one. Whether it ran.
bool pass_if_grown(Housekeeping& h, bool after_load) {
  const std::size_t now = private_resident();
  if (now < h.private_after_last_pass + kGrowthStep) return false;
  const bool critical = !after_load && now >= h.private_after_critical_pass + kCriticalStep;
  trace(after_load ? "after-load pass" : critical ? "tick pass (critical)" : "tick pass", now);
  h.rebase_critical = critical || after_load;
  pass(h, critical);
  h.settle_until = g_get_monotonic_time() + kSettleMicroseconds;
  h.private_after_last_pass = private_resident();
  return true;
}

gboolean tick(gpointer data) {
  auto& h = *static_cast<Housekeeping*>(data);
  if (h.page && !h.released_start_pages) {
    h.released_start_pages = true;
    vf::release_clean_file_pages();
  }
  if (h.settle_until != 0) {
    // The baseline is the lowest level the pass reached: what the page allocated while it settled
    // (garbage included) counts as growth, so that it gets a pass of its own once the settling ends.
    malloc_trim(0);
    h.private_after_last_pass = std::min(h.private_after_last_pass, private_resident());
    if (g_get_monotonic_time() >= h.settle_until) {
      h.settle_until = 0;
      if (h.rebase_critical) h.private_after_critical_pass = h.private_after_last_pass;
      vf::release_clean_file_pages();
    }
  } else {
    pass_if_grown(h, false);
  }
  return G_SOURCE_CONTINUE;
}

// The ticks ride on wakes the process has anyway (desktop/internal/housekeeping_tick.hpp).
struct TickSource {
  GSource source;
  Housekeeping* h;
  gint64 interval;
  gint64 due;  // monotonic time of the next tick
};

gboolean tick_prepare(GSource* source, gint* timeout) {
  auto* t = reinterpret_cast<TickSource*>(source);
  const gint64 now = g_source_get_time(source);
  if (vf::desktop::tick_is_due(now, t->due, t->interval)) return TRUE;
  *timeout = static_cast<gint>(vf::desktop::tick_wait_ms(now, t->due, t->interval));
  return FALSE;
}

gboolean tick_check(GSource* source) {
  auto* t = reinterpret_cast<TickSource*>(source);
  return vf::desktop::tick_is_due(g_source_get_time(source), t->due, t->interval);
}

gboolean tick_dispatch(GSource* source, GSourceFunc, gpointer) {
  auto* t = reinterpret_cast<TickSource*>(source);
  t->due = g_source_get_time(source) + t->interval;
  return tick(t->h);
}

GSourceFuncs tick_funcs = {tick_prepare, tick_check, tick_dispatch, nullptr, nullptr, nullptr};

void start_ticks(Housekeeping* h, guint seconds) {
  GSource* source = g_source_new(&tick_funcs, sizeof(TickSource));
  auto* t = reinterpret_cast<TickSource*>(source);
  t->h = h;
  t->interval = gint64{seconds} * G_USEC_PER_SEC;
  t->due = g_get_monotonic_time() + t->interval;
  g_source_set_name(source, "page housekeeping");
  g_source_attach(source, nullptr);
  g_source_unref(source);  // the main context holds it as long as the process lives
}

constexpr guint kLoadedPageReleaseSeconds = 10;

// What loading the page left (its garbage above all: the process grew by far more than a step
// since it started) is released here too, in the same wake, rather than on the first tick, which
// would wake the collector's helper threads again in a window already left alone.
void on_document_loaded(WebKitWebPage*, gpointer data) {
  g_timeout_add_seconds(
      kLoadedPageReleaseSeconds,
      [](gpointer data) -> gboolean {
        auto& h = *static_cast<Housekeeping*>(data);
        // A load leaves garbage whether or not it grew the process by a step (a reload, the whole
        // previous document), and the engine collects it on its timer, later the smaller it guesses
        // the garbage: a minute and more after the load, in a window already left alone. Without a
        // pass (no step, or an earlier pass still settling) it is collected here, in this wake,
        // which cancels that timer; the baselines stay as they are.
        if (h.settle_until != 0 || !pass_if_grown(h, true)) {
          trace("after-load collection", private_resident());
          collect(h);
        }
        vf::release_clean_file_pages();
        h.released_start_pages = true;  // the first tick need not do it again
        return G_SOURCE_REMOVE;
      },
      data);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer data) {
  auto& h = *static_cast<Housekeeping*>(data);
  if (h.page) g_object_remove_weak_pointer(G_OBJECT(h.page), &h.page);
  h.page = page;
  g_object_add_weak_pointer(G_OBJECT(page), &h.page);
  g_signal_connect(page, "document-loaded", G_CALLBACK(on_document_loaded), data);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  auto* variant = const_cast<GVariant*>(data);
  const guint32 seconds = variant && g_variant_is_of_type(variant, G_VARIANT_TYPE_UINT32)
                              ? g_variant_get_uint32(variant)
                              : 30;
  if (seconds == 0) return;
  auto* h = new Housekeeping;  // lives as long as the process
  h->private_after_last_pass = h->private_after_critical_pass = private_resident();
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), h);
  start_ticks(h, seconds);
}
