/*
 * Turns batches of text into vectors with a local ONNX model. embed_texts moves the work to a
 * blocking thread, where embed_batch_blocking takes the slot's lock, loads the runtime on first
 * use and runs the batch. Texts are prefixed, tokenized, padded into rectangular tensors and run,
 * and the output is then pooled and normalized into one vector per input, in input order. The
 * runtime stays loaded between calls until unload_embedding_runtime drops it. The slot's lock is
 * held through loading and inference, so batches run one at a time.
 */
#include "semantic/internal/embeddings.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "inference/ort.hpp"
#include "inference/tokenizer.hpp"
#include "semantic/assets.hpp"

namespace vf::semantic {
namespace {

// What one loaded model needs to run again without touching its files. The input and output names
// are kept beside the session because each run consults them.
struct EmbeddingRuntime {
  inference::Tokenizer tokenizer;
  EmbeddingModelSpec spec;
  inference::Session session;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::uint32_t pad_token_id = 0;
};

// The slot: one lock, an optional runtime, and the broken mark set when a call ends abnormally
// while holding the lock.
struct Slot {
  std::mutex mutex;
  std::optional<EmbeddingRuntime> runtime;
  bool broken = false;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
Slot& slot() {
  static Slot s;
  return s;
}

// Guards only the observer, apart from the slot's lock, so installing an observer need not wait
// for a running batch to finish.
std::mutex g_observer_mutex;
std::function<void(std::size_t)> g_observer;

// Builds a complete runtime or returns an error, and never touches the slot itself. The files are
// verified first, so a missing model is reported by that check and not as a tokenizer or session
// failure.
SResult<EmbeddingRuntime> load_embedding_runtime() {
  VF_TRY_VOID(verify_semantic_model_files(embedding_model_dir()));
  auto spec = embedding_model_spec();
  const unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, and 2 threads are used then.
  // Otherwise the count is capped at 4: 2 cores give 2 threads, 16 give 4.
  const int threads = hw == 0 ? 2 : static_cast<int>(std::min(hw, 4u));
  auto fail = [](std::string text) { return semantic_error(ErrorCode::ModelLoadFailed, std::move(text)); };
  auto tokenizer = inference::Tokenizer::from_file(spec.tokenizer_path);
  if (!tokenizer) return fail("Semantic Search could not load tokenizer: " + tokenizer.error());
  // Set once at load, so each later encode_batch cuts its texts to max_tokens with no overlap
  // between pieces.
  if (auto st = tokenizer->set_truncation(inference::Truncation{spec.max_tokens, 0}); !st) {
    return fail("Semantic Search could not configure tokenizer: " + st.error());
  }
  const auto pad = tokenizer->token_to_id("[PAD]").value_or(0);
  inference::SessionSettings settings;
  settings.optimization = inference::GraphOptimization::Basic;
  settings.sequential = true;
  settings.intra_op_threads = threads;
  settings.inter_op_threads = 1;
  // Spinning worker threads would burn processor time while waiting for work; "0" makes them block
  // instead.
  settings.config_entries = {{"session.inter_op.allow_spinning", "0"}, {"session.intra_op.allow_spinning", "0"}};
  auto session = inference::Session::open(spec.model_path, settings);
  if (!session) {
    switch (session.error().stage) {
      case inference::SessionStage::Initialize:
        return fail("Semantic Search could not initialize ONNX Runtime: " + session.error().message);
      case inference::SessionStage::Configure:
        return fail("Semantic Search could not configure model: " + session.error().message);
      case inference::SessionStage::Load:
        return fail("Semantic Search could not load model: " + session.error().message);
    }
  }
  // The names are read before the return statement moves the session away.
  auto inputs = session->input_names();
  auto outputs = session->output_names();
  return EmbeddingRuntime{std::move(*tokenizer), std::move(spec),    std::move(*session),
                          std::move(inputs),     std::move(outputs), pad};
}

SResult<std::vector<Vector>> run_embedding(EmbeddingRuntime& rt, const std::vector<EmbeddingInput>& inputs) {
  std::vector<std::string> texts;
  texts.reserve(inputs.size());
  for (auto& in : inputs) texts.push_back(apply_text_prefix(rt.spec, in.kind, in.text));
  auto encodings = rt.tokenizer.encode_batch(texts, true);
  if (!encodings) {
    return semantic_error(ErrorCode::TokenizationFailed,
                          "Semantic Search could not read search text: " + encodings.error());
  }
  const std::size_t batch = encodings->size();
  std::size_t seq = 0;
  for (const auto& e : *encodings) seq = std::max(seq, e.size());
  // Zero rows or zero columns would give the model an empty tensor, so this ends as a tokenization
  // error.
  if (batch == 0 || seq == 0) return semantic_error(ErrorCode::TokenizationFailed, "Search text produced no tokens.");
  // All three tensors are batch rows of seq columns, seq being the longest encoding. They start
  // out as padding with mask 0, and the loop below overwrites the real tokens. With lengths 3 and
  // 5, seq is 5, row 0 keeps two pad ids at its end, and token 2 of row 1 lands at index 1 * 5 + 2
  // = 7.
  inference::Int64Tensor ids{std::vector<std::int64_t>(batch * seq, rt.pad_token_id),
                             {static_cast<std::int64_t>(batch), static_cast<std::int64_t>(seq)}};
  inference::Int64Tensor mask{std::vector<std::int64_t>(batch * seq, 0), ids.shape};
  inference::Int64Tensor types{std::vector<std::int64_t>(batch * seq, 0), ids.shape};
  for (std::size_t i = 0; i < batch; ++i) {
    const auto& e = (*encodings)[i];
    for (std::size_t j = 0; j < e.size(); ++j) {
      ids.data[i * seq + j] = e.ids[j];
      mask.data[i * seq + j] = e.attention_mask[j];
      types.data[i * seq + j] = e.type_ids[j];
    }
  }
  {
    // The observer runs under this lock, so it must not call set_embedding_run_observer. If it
    // throws, embed_batch_blocking marks the slot broken.
    std::lock_guard lock(g_observer_mutex);
    if (g_observer) g_observer(batch);
  }
  // Mean pooling needs the mask after the run, but the tensor itself is moved into the feeds.
  const auto mask_copy = mask.data;
  std::vector<std::pair<std::string, inference::Int64Tensor>> feeds;
  feeds.emplace_back("input_ids", std::move(ids));
  feeds.emplace_back("attention_mask", std::move(mask));
  // Some models do not declare this input, and feeding a name the model lacks would fail the run.
  if (std::find(rt.input_names.begin(), rt.input_names.end(), "token_type_ids") != rt.input_names.end()) {
    feeds.emplace_back("token_type_ids", std::move(types));
  }
  auto out = rt.session.run_float(feeds, rt.output_names);
  if (!out) {
    switch (out.error().stage) {
      case inference::RunStage::Input:
        return semantic_error(ErrorCode::InferenceFailed,
                              "Semantic Search could not prepare model input: " + out.error().message);
      case inference::RunStage::Run:
        return semantic_error(ErrorCode::InferenceFailed, "Semantic Search model failed: " + out.error().message);
      case inference::RunStage::Output:
        return semantic_error(ErrorCode::InferenceFailed, "Semantic Search output was invalid: " + out.error().message);
    }
  }
  return pool_and_normalize_embeddings(out->data, out->shape, mask_copy, batch, seq, rt.spec);
}

}  // namespace

EmbeddingModelSpec embedding_model_spec() {
  const auto dir = embedding_model_dir();
  EmbeddingModelSpec spec;
  spec.model_id = std::string(kModelId);
  spec.model_revision = std::string(kModelRevision);
  spec.variant = std::string(kModelVariant);
  spec.tokenizer_path = dir / "tokenizer.json";
  spec.model_path = dir / "onnx" / "model.onnx";
  spec.query_prefix = "Represent this sentence for searching relevant passages: ";
  return spec;
}

std::string apply_text_prefix(const EmbeddingModelSpec& spec, EmbeddingInputKind kind, const std::string& text) {
  const auto& prefix = kind == EmbeddingInputKind::Query ? spec.query_prefix : spec.document_prefix;
  return prefix ? *prefix + text : text;
}

// Returned errors and exceptions end differently. A failed load returned as an error leaves the
// slot empty, so the next call tries again; an exception sets the broken mark, and every later
// call is refused.
SResult<std::vector<Vector>> embed_batch_blocking(const std::vector<EmbeddingInput>& inputs) {
  auto& s = slot();
  std::unique_lock lock(s.mutex);
  if (s.broken) return semantic_error(ErrorCode::ModelLoadFailed, "Semantic Search runtime is unavailable.");
  try {
    if (!s.runtime) {
      VF_TRY(auto loaded, load_embedding_runtime());
      s.runtime.emplace(std::move(loaded));
    }
    return run_embedding(*s.runtime, inputs);
  } catch (...) {
    // An abnormal end while holding the lock leaves the runtime unusable until restart.
    s.broken = true;
    s.runtime.reset();
    throw;
  }
}

async::Task<SResult<std::vector<Vector>>> embed_texts(std::vector<EmbeddingInput> inputs) {
  // An empty request answers without loading the model, and keeps an empty batch away from
  // run_embedding, which treats it as an error.
  if (inputs.empty()) co_return std::vector<Vector>{};
  auto work = [inputs = std::move(inputs)]() { return embed_batch_blocking(inputs); };
  std::string failure;
  try {
    co_return co_await async::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return semantic_error(ErrorCode::InferenceFailed, "Semantic Search task failed: " + failure);
}

void unload_embedding_runtime() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  // A broken slot has already dropped its runtime, and unloading does not clear the mark.
  if (s.broken) return;
  s.runtime.reset();
}

// Reduces the token vectors of row i to one vector. Values lie flat as batch, then token, then
// dimension, so component d of token t is at (i * seq + t) * dims + d.
SResult<Vector> pool_embedding_row(const std::vector<float>& values, const std::vector<std::int64_t>& attention_mask,
                                   std::size_t batch, std::size_t seq, std::size_t i, const EmbeddingModelSpec& spec) {
  const std::size_t dims = spec.dimensions;
  auto fail = [](std::string text) { return semantic_error(ErrorCode::InferenceFailed, std::move(text)); };
  if (i >= batch) return fail("Embedding output batch index was out of bounds.");
  std::size_t expected = 0;
  // The product is checked for overflow before it is compared, because a wrapped value could match
  // values.size() and let the reads below run past the end.
  if (__builtin_mul_overflow(batch, seq, &expected) || __builtin_mul_overflow(expected, dims, &expected))
    return fail("Embedding output shape was too large.");
  if (values.size() != expected)
    return fail(fmt::format("Embedding output had {} values, expected {}.", values.size(), expected));
  if (attention_mask.size() != batch * seq) return fail("Embedding attention mask did not match output shape.");
  Vector v(dims, 0.0f);
  // Without mean pooling the row's first token stands for the text. Padding is added at the end of
  // a row, so position 0 holds a real token whenever the text has one.
  if (!spec.mean_pooling) {
    const auto start = values.begin() + static_cast<std::ptrdiff_t>(i * seq * dims);
    v.assign(start, start + static_cast<std::ptrdiff_t>(dims));
    return v;
  }
  std::size_t used = 0;
  for (std::size_t t = 0; t < seq; ++t) {
    // Padding is skipped in both the sum and the count: with mask 1, 1, 0 the sum is divided by 2,
    // not 3.
    if (attention_mask[i * seq + t] == 0) continue;
    ++used;
    for (std::size_t d = 0; d < dims; ++d) v[d] += values[(i * seq + t) * dims + d];
  }
  if (used == 0) return fail("Embedding output had no unmasked tokens.");
  for (auto& x : v) x /= static_cast<float>(used);
  return v;
}

SResult<std::vector<Vector>> pool_and_normalize_embeddings(const std::vector<float>& values,
                                                           const std::vector<std::int64_t>& shape,
                                                           const std::vector<std::int64_t>& attention_mask,
                                                           std::size_t batch, std::size_t seq,
                                                           const EmbeddingModelSpec& spec) {
  const std::size_t dims = spec.dimensions;
  auto fail = [](std::string text) { return semantic_error(ErrorCode::InferenceFailed, std::move(text)); };
  auto shape_text = [&] {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
  };
  auto dim = [&](std::size_t i) { return static_cast<std::size_t>(shape[i]); };
  std::vector<Vector> out;
  // Two output layouts are accepted: batch by dims, already pooled by the model, and batch by seq
  // by dims, pooled here. Other shapes are refused with the shape in the message.
  if (shape.size() == 2 && dim(0) == batch && dim(1) == dims && shape[0] >= 0 && shape[1] >= 0) {
    if (values.size() != batch * dims) {
      return fail(fmt::format("Embedding output had {} values, expected {}.", values.size(), batch * dims));
    }
    for (std::size_t i = 0; i < batch; ++i)
      out.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(i * dims),
                       values.begin() + static_cast<std::ptrdiff_t>((i + 1) * dims));
  } else if (shape.size() == 3 && shape[0] >= 0 && dim(0) == batch && dim(1) == seq && dim(2) == dims) {
    for (std::size_t i = 0; i < batch; ++i) {
      VF_TRY(auto v, pool_embedding_row(values, attention_mask, batch, seq, i, spec));
      out.push_back(std::move(v));
    }
  } else {
    return fail("Semantic Search returned unexpected output shape: " + shape_text());
  }
  if (spec.normalize) {
    for (auto& v : out) {
      float sum = 0.0f;
      for (float x : v) sum += x * x;
      const float norm = std::sqrt(sum);
      // Scales to unit length, so {3, 4} with norm 5 becomes {0.6, 0.8}. A zero, tiny or
      // non-finite norm leaves the vector as it is, since dividing by zero would fill it with NaN.
      if (std::isfinite(norm) && norm > 1.1920929e-7f) {
        for (auto& x : v) x /= norm;
      }
    }
  }
  return out;
}

void set_embedding_run_observer(std::function<void(std::size_t)> observer) {
  std::lock_guard lock(g_observer_mutex);
  g_observer = std::move(observer);
}

}  // namespace vf::semantic
