// The embedding runtime: the local model and its tokenizer in one process-wide slot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "semantic/error.hpp"

namespace vf::semantic {

struct EmbeddingModelSpec {
  std::string model_id;
  std::string model_revision;
  std::string variant;
  std::filesystem::path tokenizer_path;
  std::filesystem::path model_path;
  std::optional<std::string> query_prefix;
  std::optional<std::string> document_prefix;
  std::uint64_t max_tokens = 512;
  std::uint64_t dimensions = 384;
  bool mean_pooling = false;
  bool normalize = true;
};

EmbeddingModelSpec embedding_model_spec();

enum class EmbeddingInputKind : std::uint8_t { Query = 0, Document = 1 };

struct EmbeddingInput {
  std::string text;
  EmbeddingInputKind kind = EmbeddingInputKind::Document;
};

using Vector = std::vector<float>;

std::string apply_text_prefix(const EmbeddingModelSpec& spec, EmbeddingInputKind kind, const std::string& text);

// Blocking: loads the runtime when the slot is empty and embeds every input in one model run.
SResult<std::vector<Vector>> embed_batch_blocking(const std::vector<EmbeddingInput>& inputs);
// The same on the blocking pool; an empty list answers at once.
async::Task<SResult<std::vector<Vector>>> embed_texts(std::vector<EmbeddingInput> inputs);
// Empties the slot (waits for a running call).
void unload_embedding_runtime();

// The vector of text `i` from token vectors of shape [batch, seq, dimensions], after the checks of
// the index, the shape's size, the number of values and the attention mask, in that order.
SResult<Vector> pool_embedding_row(const std::vector<float>& values, const std::vector<std::int64_t>& attention_mask,
                                   std::size_t batch, std::size_t seq, std::size_t i, const EmbeddingModelSpec& spec);
SResult<std::vector<Vector>> pool_and_normalize_embeddings(const std::vector<float>& values,
                                                           const std::vector<std::int64_t>& shape,
                                                           const std::vector<std::int64_t>& attention_mask,
                                                           std::size_t batch, std::size_t seq,
                                                           const EmbeddingModelSpec& spec);

// Test hook: called with the number of texts of every model run.
void set_embedding_run_observer(std::function<void(std::size_t)> observer);

}  // namespace vf::semantic
