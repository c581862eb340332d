/*
 * Runs text through the redaction model and offers the result, together with the state of the
 * installation, as IPC commands. A redaction command moves to a blocking thread, takes the cache
 * lock, loads the model if needed, and then tokenizes, infers, decodes and replaces. One model is
 * shared by the whole process, and its lock is held for the entire redaction, so requests run one
 * after another. Ordinary errors are returned and leave the cache usable, while an exception marks
 * it as broken.
 */
#include "data_protection/engine.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/async/runtime.hpp"
#include "core/fs.hpp"
#include "data_protection/bundle.hpp"
#include "inference/ort.hpp"
#include "inference/tokenizer.hpp"
#include "ipc/args.hpp"

namespace vf::data_protection {
namespace {

// All that one redaction needs, loaded together so that the parts belong to the same bundle. The
// number of tags has to equal the last dimension of the session's output, which redact() checks on
// each run.
struct RedactionModel {
  inference::Tokenizer tokenizer;
  std::vector<LabelTag> tags;
  inference::Session session;
  ViterbiBiases biases;
};

struct Cache {
  std::mutex mutex;
  std::optional<RedactionModel> model;
  // Set once an exception has escaped from loading or inference; nothing here sets it back, so
  // later requests fail at once.
  bool broken = false;
};

// A local static is created on first use, and C++ makes that safe when several threads arrive
// together.
Cache& cache() {
  static Cache c;
  return c;
}

Result<RedactionModel> load_model() {
  const auto dir = data_protection_model_dir();
  // Checks sizes and recorded digests only. Hashing the files here would add a read of some 800 MB
  // to every load.
  VF_TRY(auto manifest, read_privacy_filter_manifest(dir, false));
  (void)manifest;  // read only to check the installed bundle
  VF_TRY(auto tags, load_label_tags(dir / "config.json"));
  // Never fails: without usable calibration the biases are zero and decoding still works.
  const auto biases = load_viterbi_biases(dir / "viterbi_calibration.json");
  auto tokenizer = inference::Tokenizer::from_file(dir / "tokenizer.json");
  if (!tokenizer) return std::unexpected("Failed to load Data Protection tokenizer: " + tokenizer.error());
  // The first value is the 4096 that the service record reports as max_prompt_tokens. Longer text
  // is not cut off: the rest arrives as overflowing encodings, which redact() also runs.
  if (auto st = tokenizer->set_truncation(inference::Truncation{4096, 128}); !st) {
    return std::unexpected("Failed to configure Data Protection tokenizer: " + st.error());
  }
  // One thread for each pool and no spinning keep ONNX Runtime from burning CPU time while it
  // waits.
  inference::SessionSettings settings;
  settings.optimization = inference::GraphOptimization::Basic;
  settings.intra_op_threads = 1;
  settings.inter_op_threads = 1;
  settings.config_entries = {{"session.inter_op.allow_spinning", "0"}, {"session.intra_op.allow_spinning", "0"}};
  auto session = inference::Session::open(dir / "onnx" / "model_q4f16.onnx", settings);
  if (!session) {
    // Every stage returns its own message, so the code below is reached only with an open session.
    switch (session.error().stage) {
      case inference::SessionStage::Initialize:
        return std::unexpected("Failed to initialize ONNX Runtime: " + session.error().message);
      case inference::SessionStage::Configure:
        return std::unexpected("Failed to configure Data Protection model: " + session.error().message);
      case inference::SessionStage::Load:
        return std::unexpected("Failed to load Data Protection model: " + session.error().message);
    }
  }
  return RedactionModel{std::move(*tokenizer), std::move(tags), std::move(*session), biases};
}

// Needs the cache lock to be held by the caller, since the session and tokenizer are shared. Spans
// refer to byte positions in `text`, whichever window found them.
Result<RedactionResult> redact(RedactionModel& m, const std::string& text) {
  auto encoding = m.tokenizer.encode(text, true);
  if (!encoding) return std::unexpected("Failed to tokenize prompt for Data Protection: " + encoding.error());
  // The main encoding comes first, then the overflow. These are pointers into `encoding`, which
  // therefore has to outlive the loop.
  std::vector<const inference::Encoding*> windows{&*encoding};
  for (const auto& o : encoding->overflowing) windows.push_back(&o);
  RedactionResult result;
  const bool any = std::any_of(windows.begin(), windows.end(), [](const auto* w) { return w->size() > 0; });
  // Nothing to infer, so the text goes back as it came.
  if (!any) {
    result.redacted_text = text;
    return result;
  }
  const std::size_t L = m.tags.size();
  std::vector<RedactionSpan> spans;
  for (const auto* w : windows) {
    const std::size_t n = w->size();
    if (n == 0) continue;
    // The model takes a batch, here always of one: both tensors have the shape [1, n].
    inference::Int64Tensor ids{{w->ids.begin(), w->ids.end()}, {1, static_cast<std::int64_t>(n)}};
    inference::Int64Tensor mask{{w->attention_mask.begin(), w->attention_mask.end()},
                                {1, static_cast<std::int64_t>(n)}};
    auto out = m.session.run_float({{"input_ids", std::move(ids)}, {"attention_mask", std::move(mask)}});
    if (!out) {
      switch (out.error().stage) {
        case inference::RunStage::Input:
          return std::unexpected("Failed to prepare Data Protection input: " + out.error().message);
        case inference::RunStage::Run:
          return std::unexpected("Data Protection inference failed: " + out.error().message);
        case inference::RunStage::Output:
          return std::unexpected("Data Protection output was invalid: " + out.error().message);
      }
    }
    const auto& shape = out->shape;
    // The batch dimension may be present or dropped: for 7 tokens and 9 tags, [1, 7, 9] and [7, 9]
    // both pass. The data is laid out the same way in either case, which is what viterbi_decode()
    // indexes. Any other shape would make it read scores of the wrong tag.
    const bool ok = (shape.size() == 3 && shape[0] == 1 && shape[1] == static_cast<std::int64_t>(n) &&
                     shape[2] == static_cast<std::int64_t>(L)) ||
                    (shape.size() == 2 && shape[0] == static_cast<std::int64_t>(n) &&
                     shape[1] == static_cast<std::int64_t>(L));
    if (!ok) {
      std::string s = "[";
      for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
      return std::unexpected("Data Protection returned an unexpected output shape: " + s + "]");
    }
    const auto path = viterbi_decode(out->data, n, m.tags, m.biases);
    // Each window is decoded on its own but against the full text, so its offsets have to be
    // relative to the full text too.
    auto found = spans_from_path(text, w->offsets, path, m.tags, out->data);
    spans.insert(spans.end(), found.begin(), found.end());
  }
  // Windows can find the same text twice or split an entity between them, so the spans are merged
  // across all windows before anything is replaced.
  result.spans = merge_spans(std::move(spans));
  result.redacted_text = apply_redactions(text, result.spans);
  // Compares the texts instead of counting spans, so it tells whether the output really differs.
  result.changed = result.redacted_text != text;
  return result;
}

// Writing the float directly would widen it to a double: 0.1f would appear as 0.10000000149011612
// instead of 0.1.
nlohmann::ordered_json score_json(float score) {
  // JSON has no number for NaN or infinity, so these become null.
  if (!std::isfinite(score)) return nullptr;
  // The shortest decimal that reads back as the same 32-bit float.
  return nlohmann::ordered_json::parse(fmt::format("{}", score));
}

}  // namespace

// Starts and ends are byte offsets into the original text, not into redacted_text and not
// character counts.
nlohmann::ordered_json serialize_redaction_result(const RedactionResult& r) {
  nlohmann::ordered_json spans = nlohmann::ordered_json::array();
  for (const auto& s : r.spans)
    spans.push_back({{"label", s.label}, {"start", s.start}, {"end", s.end}, {"score", score_json(s.score)}});
  return {{"redacted_text", r.redacted_text},
          {"changed", r.changed},
          {"spans", spans},
          {"model", {{"id", kModelId}, {"variant", kVariant}}}};
}

// Blocks for the model load and the inference, so it belongs on a thread that may wait.
Result<RedactionResult> redact_text_blocking(const std::string& text) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.broken) return std::unexpected(std::string("Data Protection runtime is unavailable."));
  try {
    if (!c.model) {
      // A load that returns an error leaves the cache empty but not broken, so the next request
      // tries again, for example after the model has been installed.
      VF_TRY(auto loaded, load_model());
      c.model.emplace(std::move(loaded));
    }
    return redact(*c.model, text);
  } catch (...) {
    // After an exception the state of the model is unknown, so it is dropped and not used again.
    // The exception goes on to the command handler, which turns it into an error.
    c.broken = true;
    c.model.reset();
    throw;
  }
}

// Waits for a running redaction to finish. The next request then loads the model from disk again;
// a broken cache stays broken.
void clear_redaction_model_cache() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  if (!c.broken) c.model.reset();
}

// Builds the record from the given states alone and does not look at the disk. The service has no
// process of its own, so it is shown as stopped even when installed, unless the installation is in
// error.
nlohmann::json data_protection_service_record(records::ManagedServiceInstallState install_state,
                                              records::ManagedServiceHealthState health_state,
                                              const std::optional<std::string>& last_error) {
  using records::ManagedServiceInstallState;
  const bool installed = install_state == ManagedServiceInstallState::Installed;
  const auto folder = fs::path_to_string_lossy(data_protection_model_dir());
  records::ManagedServiceRecord r;
  r.id = "data-protection";
  r.kind = "data_protection";
  r.name = "Data Protection";
  r.install_state = install_state;
  r.runtime_state = install_state == ManagedServiceInstallState::Error ? records::ManagedServiceRuntimeState::Error
                                                                       : records::ManagedServiceRuntimeState::Stopped;
  r.desired_state = records::ManagedServiceDesiredState::Stopped;
  r.health_state = health_state;
  r.runtime_mode = records::ManagedServiceRuntimeMode::Host;
  r.consumer_scope = records::ManagedServiceConsumerScope::Host;
  r.install_path = folder;
  r.data_path = folder;
  // A version is given only for an installed bundle, as there is none to speak of otherwise.
  if (installed) r.version = std::string(kVariant);
  // Filled by position, so the order has to follow the fields of the record. Two of the flags
  // depend on the installation.
  r.capabilities = {false, false, false, installed, true, installed, false};
  r.config = {{"model_id", kModelId}, {"variant", kVariant}, {"runtime", "onnx"}, {"max_prompt_tokens", 4096}};
  r.metadata = {{"description", "Scrubs sensitive text before a prompt is sent to the selected model."}};
  r.last_error = last_error;
  return vf::json::to_json(r);
}

nlohmann::json data_protection_service_status() {
  const auto dir = data_protection_model_dir();
  // Skips the hashing, so the status stays cheap to ask for; a file changed without a change in
  // size is not noticed here.
  auto manifest = read_privacy_filter_manifest(dir, false);
  using records::ManagedServiceHealthState;
  using records::ManagedServiceInstallState;
  if (manifest)
    return data_protection_service_record(ManagedServiceInstallState::Installed, ManagedServiceHealthState::Healthy,
                                          std::nullopt);
  std::error_code ec;
  // Tells a bundle that was never installed from a damaged one. With manifest.json present but
  // tokenizer.json gone, the state is Error with "Missing Data Protection asset: tokenizer.json";
  // with no manifest.json it is NotInstalled, and last_error says whether this build lacks
  // digests.
  if (!std::filesystem::exists(dir / "manifest.json", ec))
    return data_protection_service_record(ManagedServiceInstallState::NotInstalled, ManagedServiceHealthState::Unknown,
                                          missing_digests_message());
  return data_protection_service_record(ManagedServiceInstallState::Error, ManagedServiceHealthState::Unhealthy,
                                        manifest.error());
}

void register_commands(ipc::CommandTable& table) {
  table.runtime("data_protection_redact_text", [](ipc::Args& a) -> async::Task<Result<nlohmann::ordered_json>> {
    VF_CO_TRY(auto text, a.arg<std::string>("text"));
    // The closure owns the text, so it stays valid on the other thread whatever happens to the
    // arguments.
    auto work = [t = std::move(text)]() { return redact_text_blocking(t); };
    std::string failure;
    try {
      auto result = co_await async::run_blocking(std::move(work));
      // Errors returned by the redaction keep their own wording; only exceptions get the "task
      // failed" prefix below.
      if (!result) co_return std::unexpected(result.error());
      co_return serialize_redaction_result(*result);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    co_return std::unexpected("Data Protection task failed: " + failure);
  });
  table.runtime("data_protection_status", [](ipc::Args&) -> async::Task<Result<nlohmann::json>> {
    // Even the quick check reads the manifest and queries each file, so it is kept off the async
    // thread.
    auto work = [] { return data_protection_service_status(); };
    auto record = co_await async::run_blocking(std::move(work));
    // Has to be worked out before the record is moved into the reply.
    const bool ready = record["install_state"] == "installed" && record["health_state"] == "healthy";
    co_return nlohmann::json{{"ready", ready}, {"service", std::move(record)}};
  });
}

}  // namespace vf::data_protection
