// Zero-shot classification: input checks, the files of the installed snapshot, the token limit,
// the softmax over entailment logits (with a scorer double whose logits are set), the model cache,
// and one run of the real ONNX classifier on a generated NLI-shaped model.
#include "model_downloads/internal/classify.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "inference/models_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::model_downloads;
namespace stdfs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kHost = "huggingface.co";

// Creates the parent folders first, so deep snapshot paths can be written in one call.
void put(const stdfs::path& p, const std::string& text = "x") {
  stdfs::create_directories(p.parent_path());
  testkit::write_text(p, text);
}

// Serves set logits (one row per pair, cycling) and remembers what it was asked.
struct Double {
  // Must not be empty when a run is made, since the row index is taken modulo its size.
  std::vector<std::vector<float>> rows;
  // Overwritten by each run, so it shows just the latest one.
  std::vector<std::pair<std::string, std::string>> pairs;
  // Grows by one for each call of the loader. A classification that adds nothing here was served
  // from the cache.
  std::vector<std::size_t> loads;  // the token limit of each load
};

// The scorer keeps a bare pointer to the Double and may stay in the model cache after the call, so
// the Double has to outlive later classifications that could reuse it. The pointer also means that
// rows changed after loading take effect on the next run.
PairScorerLoader double_loader(Double& d) {
  struct Scorer : PairScorer {
    Double* d;
    explicit Scorer(Double* d) : d(d) {}
    Result<std::vector<std::vector<float>>> logits(
        const std::vector<std::pair<std::string, std::string>>& pairs) override {
      d->pairs = pairs;
      std::vector<std::vector<float>> out;
      // With one row, every option gets the same logits; with as many rows as options, each option
      // gets its own.
      for (std::size_t i = 0; i < pairs.size(); ++i) out.push_back(d->rows[i % d->rows.size()]);
      return out;
    }
  };
  // Both paths are ignored, which is why placeholder files are enough wherever this loader is
  // used.
  return [&d](const stdfs::path&, const stdfs::path&, std::size_t n) -> Result<std::unique_ptr<PairScorer>> {
    d.loads.push_back(n);
    return std::unique_ptr<PairScorer>(std::make_unique<Scorer>(&d));
  };
}

// Lays out a model folder in the form of the Hugging Face cache: the id o/nli becomes
// models--o--nli, and refs/main names the snapshot folder to use. The default labels have mixed
// case on purpose of the lookup: "Entailment" in column 2 is still found.
struct Installed {
  testkit::ScratchDir dir;
  // root is built from dir and snapshot from root, so the three members have to stay declared in
  // this order.
  stdfs::path root = dir.path() / "models-onnx";
  stdfs::path snapshot = root / "hub" / "models--o--nli" / "snapshots" / "abc";
  explicit Installed(const Json& config = {
                         {"id2label", {{"0", "CONTRADICTION"}, {"1", "neutral"}, {"2", "Entailment"}}}}) {
    put(snapshot / "onnx" / "model.onnx");
    // Present but not a usable tokenizer; the real loader fails on it, which one test below relies
    // on.
    put(snapshot / "tokenizer.json", "{}");
    put(snapshot / "config.json", config.dump());
    put(root / "hub" / "models--o--nli" / "refs" / "main", "abc");
  }
};

ManagedLocalTextClassificationInput request(std::vector<ClassificationCandidate> options, std::string model = "o/nli") {
  ManagedLocalTextClassificationInput in;
  in.model = std::move(model);
  in.input = "book me a flight to Oslo";
  in.candidates = std::move(options);
  return in;
}

}  // namespace

// Each case breaks one rule and keeps the rest of the request valid, so the expected text can only
// come from that rule.
TEST(ZeroShot, InputChecksInOrder) {
  Installed m;
  Double d{{{0, 0, 1}}};
  const auto run = [&](ManagedLocalTextClassificationInput in) {
    auto r = classify_text_zero_shot(std::move(in), m.root, kHost, double_loader(d));
    return r ? std::string("ok") : r.error();
  };
  std::vector<ClassificationCandidate> many;
  // Builds 65 usable options, one over the limit; dropping the last one further down tests the
  // limit of 64 itself.
  for (int i = 0; i < 65; ++i) many.push_back({"c" + std::to_string(i), "label " + std::to_string(i)});
  auto blank_text = request({{"a", "travel"}});
  blank_text.input = "  ";
  // An option with a blank id or a blank label is discarded, so the third case ends up with none.
  // The model id is trimmed before use, as the message for " o/other " shows, and an id with three
  // parts or with ".." is refused as malformed and not looked up on disk.
  const std::pair<ManagedLocalTextClassificationInput, std::string> cases[] = {
      {request({{"a", "travel"}}, "  "), "Choose an on-device model."},
      {blank_text, "Pass text to classify."},
      {request({{" ", "travel"}, {"b", "\t"}}), "Pass at least one classification option."},
      {request(many), "Pass 64 or fewer classification options."},
      {request({{"a", "travel"}}, "o/nli/x"),
       "Enter a Hugging Face id like mlx-community/Qwen3-1.7B-4bit or a full URL."},
      {request({{"a", "travel"}}, " o/other "), "o/other is not downloaded yet."},
      {request({{"a", "travel"}}, "../nli"),
       "Enter a Hugging Face id like mlx-community/Qwen3-1.7B-4bit or a full URL."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(run(in), want);
  many.pop_back();
  EXPECT_EQ(run(request(many)), "ok");
}

TEST(ZeroShot, SnapshotFilesAndConfiguration) {
  Double d{{{0, 0, 1}}};
  // Every block makes its own Installed with its own scratch folder, so a model cached for one
  // snapshot cannot answer for another.
  const auto run = [&](const Installed& m) {
    auto r = classify_text_zero_shot(request({{"a", "travel"}}), m.root, kHost, double_loader(d));
    return r ? std::string("ok") : r.error();
  };
  {
    Installed m;
    stdfs::remove(m.snapshot / "tokenizer.json");
    EXPECT_EQ(run(m), "The local model is missing tokenizer.json.");
  }
  {
    Installed m;
    stdfs::remove(m.snapshot / "config.json");
    EXPECT_EQ(run(m), "The local model is missing config.json.");
  }
  {
    // Without an entailment label there is no column to score, so the model is refused even though
    // all its files are present.
    Installed m(Json{{"id2label", {{"0", "negative"}, {"1", "positive"}}}});
    EXPECT_EQ(run(m), "This local model is not a compatible zero-shot classifier.");
  }
  {
    Installed m;
    testkit::write_text(m.snapshot / "config.json", "{oops");
    EXPECT_TRUE(run(m).starts_with("Failed to parse local model config: "));
  }
  {
    // Each step of opening the model names itself; a tokenizer failure names the tokenizer.
    Installed m;
    // The first text of each pair is what the loader reports and the second what the caller sees:
    // the leading phrase is replaced and the detail after the colon is kept.
    for (const auto& [loader_error, shown] : std::vector<std::pair<std::string, std::string>>{
             {"Could not start ONNX Runtime: no session options",
              "Failed to initialize ONNX Runtime: no session options"},
             {"Could not configure model: bad option", "Failed to configure local model: bad option"},
             {"Could not load model: bad protobuf", "Failed to load local model: bad protobuf"},
         }) {
      const PairScorerLoader broken = [e = loader_error](const stdfs::path&, const stdfs::path&,
                                                         std::size_t) -> Result<std::unique_ptr<PairScorer>> {
        return fail(e);
      };
      // The snapshot and the limit are the same in all three rounds, yet each round sees its own
      // error, so a failed load is not kept in the cache.
      EXPECT_EQ(classify_text_zero_shot(request({{"a", "b"}}), m.root, kHost, broken).error(), shown);
    }
    // The model file here is a placeholder too, so getting the tokenizer error shows that the
    // tokenizer is opened first. 38 is the length of the expected prefix, trailing space included.
    EXPECT_EQ(
        classify_text_zero_shot(request({{"a", "b"}}), m.root, kHost, onnx_pair_scorer_loader()).error().substr(0, 38),
        "Failed to load local model tokenizer: ");
  }
  {
    // Each step of a run names itself too.
    Installed m;
    // Loads without trouble and fails when asked for logits, which puts the error in the run and
    // not in the load.
    struct Failing : PairScorer {
      std::string error;
      explicit Failing(std::string e) : error(std::move(e)) {}
      Result<std::vector<std::vector<float>>> logits(const std::vector<std::pair<std::string, std::string>>&) override {
        return fail(error);
      }
    };
    for (const auto& [scorer_error, shown] : std::vector<std::pair<std::string, std::string>>{
             {"Could not set the truncation: too short", "Failed to configure local classifier: too short"},
             {"Could not encode the pair: bad text", "Failed to tokenize text for local routing: bad text"},
             {"The pair produced no tokens.", "Local routing text produced no tokens."},
             {"Could not prepare the input: no memory", "Failed to prepare local model input: no memory"},
             {"Could not run the model: bad input shape", "Local model inference failed: bad input shape"},
             {"Could not read the output: not floats", "Local model output was invalid: not floats"},
             {"Unexpected output shape: [3]", "Local model returned an unexpected output shape: [3]"},
         }) {
      // The truncation is set when the model loads; the others come from a run.
      const bool at_load = scorer_error.starts_with("Could not set");
      const PairScorerLoader loader = [e = scorer_error, at_load](
                                          const stdfs::path&, const stdfs::path&,
                                          std::size_t n) -> Result<std::unique_ptr<PairScorer>> {
        if (at_load) return fail(e);
        (void)n;
        return std::unique_ptr<PairScorer>(std::make_unique<Failing>(e));
      };
      auto in = request({{"a", "b"}});
      // The limit is part of what identifies a cached model, so each row needs its own, or the
      // scorer of an earlier row would answer with the wrong error. The limits differ because the
      // shown texts differ in length, for instance 38 characters give 78 and 47 give 87. A new row
      // has to keep its length unique.
      in.maxInputTokens = 40 + shown.size();  // a fresh load each time
      EXPECT_EQ(classify_text_zero_shot(in, m.root, kHost, loader).error(), shown);
    }
  }
}

// A load that throws, then a classification: 0 when the second answers that the classifier is unavailable.
int broken_then_unavailable() {
  Installed m;
  // Throws instead of returning a failed Result; the exception leaves the classification call, and
  // that is what makes the classifier unusable.
  const PairScorerLoader throwing = [](const stdfs::path&, const stdfs::path&,
                                       std::size_t) -> Result<std::unique_ptr<PairScorer>> {
    throw std::runtime_error("fault while loading");
  };
  bool thrown = false;
  try {
    (void)classify_text_zero_shot(request({{"a", "b"}}), m.root, kHost, throwing);
  } catch (const std::runtime_error&) {
    thrown = true;
  }
  Double d;
  d.rows = {{0, 0, 1}};
  // The request and this loader are both fine, so a refusal here can only stem from the earlier
  // exception.
  const auto after = classify_text_zero_shot(request({{"a", "b"}}), m.root, kHost, double_loader(d));
  return thrown && !after && after.error() == "Local text classifier is unavailable." ? 0 : 1;
}

TEST(ZeroShotDeathTest, AClassificationThatEndsAbnormallyLeavesTheClassifierUnavailable) {
  // In a child process: the classifier of the process stays unusable afterwards.
  EXPECT_EXIT(std::exit(broken_then_unavailable()), ::testing::ExitedWithCode(0), "");
}

TEST(ZeroShot, SoftmaxOverEntailmentTiesTemplatesLimitsAndCache) {
  // Entailment sits in column 1 here, not 2, so the column has to be taken from the labels. The
  // 128 becomes the token limit when the request gives none.
  Installed m(Json{{"id2label", {{"0", "contradiction"}, {"1", "entailment"}}}, {"max_position_embeddings", 128}});
  Double d;
  const auto loader = double_loader(d);
  // Entailment is column 1: logits 1, 1, 0 give e/(2e+1), e/(2e+1), 1/(2e+1); the tie goes to the later option.
  d.rows = {{9, 1}, {-9, 1}, {0, 0}};
  // The fourth option has a blank id and is dropped, leaving three scores; " b " and " food " are
  // trimmed before they are used.
  auto in = request({{"a", "travel"}, {" b ", " food "}, {"c", "weather"}, {"", "dropped"}});
  in.hypothesisTemplate = "Topic: {label}; really {label}";
  auto r = classify_text_zero_shot(in, m.root, kHost, loader);
  ASSERT_TRUE(r) << r.error();
  const float e = std::exp(1.0f);
  ASSERT_EQ(r->scores.size(), 3u);
  EXPECT_NEAR(r->scores[0].score, e / (2 * e + 1), 1e-6);
  EXPECT_NEAR(r->scores[2].score, 1 / (2 * e + 1), 1e-6);
  EXPECT_EQ(r->bestCandidateId, "b");
  EXPECT_EQ(r->scores[1].label, "food");
  EXPECT_EQ(d.pairs[1], (std::pair<std::string, std::string>{"book me a flight to Oslo", "Topic: food; really food"}));
  EXPECT_EQ(d.loads, (std::vector<std::size_t>{128}));

  // Same snapshot and limit: the loaded model is reused. A template without {label} falls back.
  in.hypothesisTemplate = "no placeholder";
  ASSERT_TRUE(classify_text_zero_shot(in, m.root, kHost, loader));
  EXPECT_EQ(d.pairs[0].second, "This message should use travel.");
  // Still one load: the template shapes the pairs and has no part in choosing the cached model.
  EXPECT_EQ(d.loads.size(), 1u);
  // A requested limit is kept within 32 to 4096, so 10 becomes 32 and 100000 becomes 4096. It also
  // overrides the configuration: 200 is used as it stands although the model declares 128.
  for (const auto& [asked, used] : {std::pair<std::uint64_t, std::size_t>{10, 32}, {100000, 4096}, {200, 200}}) {
    in.maxInputTokens = asked;
    ASSERT_TRUE(classify_text_zero_shot(in, m.root, kHost, loader));
    EXPECT_EQ(d.loads.back(), used);
  }

  // Logits that make the sum not finite give every option the same score; a row too short fails.
  d.rows = {{0, INFINITY}};
  r = classify_text_zero_shot(in, m.root, kHost, loader);
  ASSERT_TRUE(r);
  for (const auto& s : r->scores) EXPECT_FLOAT_EQ(s.score, 1.0f / 3);
  EXPECT_EQ(r->bestCandidateId, "c");
  // One column only, so the entailment column 1 does not exist in the row.
  d.rows = {{0}};
  EXPECT_TRUE(classify_text_zero_shot(in, m.root, kHost, loader)
                  .error()
                  .starts_with("Local model returned an unexpected output shape: "));

  EXPECT_TRUE(softmax_scores({}).empty());
  // JSON has no NaN, so the confidence and the score are written as null. The 0.1f has to come out
  // as 0.1 and not with the extra digits of its value as a double.
  ManagedLocalTextClassificationResult nan{"o/nli", "a", NAN, {{"a", "x", NAN}, {"b", "y", 0.1f}}};
  EXPECT_EQ(
      classification_result_json(nan).dump(),
      R"({"runtime":"onnx","model":"o/nli","bestCandidateId":"a","confidence":null,"scores":[{"candidateId":"a","label":"x","score":null},{"candidateId":"b","label":"y","score":0.1}]})");
}

TEST(ZeroShot, InputRecordForms) {
  // An option can be a pair of id and label, or an object whose id is under "id" or "candidateId";
  // all three forms fill the same fields.
  auto in = json::from_text<ManagedLocalTextClassificationInput>(
      R"({"runtime":"onnx","model":"o/r","input":"t","candidates":[["a","A"],{"id":"b","label":"B"},{"candidateId":"c","label":"C"}],"hypothesisTemplate":null})");
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->candidates.size(), 3u);
  EXPECT_EQ(in->candidates[1].candidateId, "b");
  EXPECT_FALSE(in->maxInputTokens);
  // The runtime name is matched with its case, so "ONNX" is refused.
  EXPECT_FALSE(json::from_text<ManagedLocalTextClassificationInput>(
      R"({"runtime":"ONNX","model":"o/r","input":"t","candidates":[]})"));
  // A pair with the id alone is refused; the label is not filled in.
  EXPECT_FALSE(json::from_text<ManagedLocalTextClassificationInput>(
      R"({"runtime":"onnx","model":"o/r","input":"t","candidates":[["a"]]})"));
  EXPECT_FALSE(json::from_text<ManagedLocalTextClassificationInput>(
      R"({"runtime":"onnx","model":"o/r","input":"t","candidates":[],"maxInputTokens":-1})"));
  // The array form: six elements with the last two null are read; five are refused.
  EXPECT_TRUE(json::from_text<ManagedLocalTextClassificationInput>(R"(["onnx","o/r","t",[],null,null])"));
  const auto five = json::from_text<ManagedLocalTextClassificationInput>(R"(["onnx","o/r","t",[],null])");
  EXPECT_FALSE(five) << "accepted";
}

TEST(ZeroShot, RealClassifierOnAGeneratedModel) {
  testkit::ScratchDir dir;
  const auto root = dir.path() / "models-onnx";
  const auto snapshot = root / "hub" / "models--o--nli" / "snapshots" / "abc";
  // copy_file does not create folders, so the snapshot has to exist before the files are copied.
  stdfs::create_directories(snapshot / "onnx");
  const auto nli = inference::testkit::models_dir() / "nli";
  stdfs::copy_file(nli / "tokenizer.json", snapshot / "tokenizer.json");
  stdfs::copy_file(nli / "model.onnx", snapshot / "onnx" / "model.onnx");
  put(snapshot / "config.json",
      Json{{"id2label", {{"0", "contradiction"}, {"1", "neutral"}, {"2", "entailment"}}}}.dump());
  // The trailing newline is deliberate input: the ref has to be trimmed, or the snapshot folder
  // abc would not be found.
  put(root / "hub" / "models--o--nli" / "refs" / "main", "abc\n");

  auto r = classify_text_zero_shot(request({{"dog", "a dog"}, {"cat", "a cat"}, {"fox", "a fox"}}), root, kHost,
                                   onnx_pair_scorer_loader());
  ASSERT_TRUE(r) << r.error();
  float sum = 0;
  float best = 0;
  // Which option wins depends on the generated weights, so only properties that hold for any
  // softmax are checked.
  for (const auto& s : r->scores) {
    EXPECT_GE(s.score, 0.0f);
    sum += s.score;
    best = std::max(best, s.score);
  }
  EXPECT_NEAR(sum, 1.0f, 1e-5);
  // An exact comparison of floats: the confidence has to be the winning score itself, not a value
  // worked out a second time.
  EXPECT_EQ(r->confidence, best);

  // A model file ONNX Runtime cannot read is a model that does not load, with the runtime's reason.
  // (Another token limit, so the classifier is loaded again rather than taken from the cache.)
  testkit::write_text(snapshot / "onnx" / "model.onnx", "not a model at all");
  auto again = request({{"dog", "a dog"}, {"cat", "a cat"}});
  again.maxInputTokens = 64;
  const auto broken = classify_text_zero_shot(again, root, kHost, onnx_pair_scorer_loader());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to load local model: ")) << broken.error();
  // The prefix alone is not enough; some reason from the runtime has to follow it.
  EXPECT_GT(broken.error().size(), std::string_view("Failed to load local model: ").size());
}
