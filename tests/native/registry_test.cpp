// The codec registry: registration rules, the declared table, lookups,
// information records, listing and format detection.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "helpers/test_codecs.h"

namespace {

using qbt::kProbeId;

// Reports success with a null state. That is enough for these descriptors because op_process and
// op_free ignore the state they are given.
qb_status op_encoder_new(void **out, const qb_encoder_options *) {
  *out = nullptr;
  return QB_OK;
}
qb_status op_decoder_new(void **out, const qb_decoder_options *) {
  *out = nullptr;
  return QB_OK;
}
// Leaves the qb_io untouched, so no byte is consumed or produced. Only the mode decides the
// answer: QB_FINISH ends the stream, and other modes ask for more input.
qb_status op_process(void *, qb_io *, int32_t mode) {
  return mode == QB_FINISH ? QB_STREAM_END : QB_NEED_INPUT;
}
void op_free(void *) {}

// A descriptor that registers (given an unused id and name).
qb_codec_vtable Valid(uint32_t id, const char *name) {
  // Value-initialisation leaves every field not set below null or zero. The detection tests rely
  // on this: a descriptor has no magic and no sniff until a test gives it one.
  qb_codec_vtable v{};
  v.struct_size = QB_VTABLE_SIZE;
  v.id = id;
  v.name = name;
  v.content_encoding = nullptr;
  v.provider = "quibra tests";
  v.level_min = 0;
  v.level_max = 3;
  v.level_default = 2;
  // Both directions are claimed, so all six function slots below have to be filled. The rejection
  // table clears them one at a time to show that each is required.
  v.flags = QB_CODEC_CAN_ENCODE | QB_CODEC_CAN_DECODE;
  v.encoder_new = op_encoder_new;
  v.encoder_process = op_process;
  v.encoder_free = op_free;
  v.decoder_new = op_decoder_new;
  v.decoder_process = op_process;
  v.decoder_free = op_free;
  return v;
}

// Registered descriptors must outlive the process: keep them here.
const qb_codec_vtable *Keep(const qb_codec_vtable &v) {
  // A deque, because push_back leaves existing elements where they are. A vector could move them
  // when it grows, and pointers already held by the registry would dangle.
  static std::deque<qb_codec_vtable> kept;
  kept.push_back(v);
  return &kept.back();
}

// Uses the two-call pattern: the first call has no array and only obtains the count, the second
// fills a vector of exactly that size. Nothing may register a codec between the two.
std::vector<uint32_t> ListIds() {
  uint64_t count = 0;
  EXPECT_EQ(qb_codec_list(nullptr, 0, &count), QB_OK);
  std::vector<uint32_t> ids(count);
  EXPECT_EQ(qb_codec_list(ids.data(), ids.size(), &count), QB_OK);
  return ids;
}

// Built-in ids in the order the registry must list them. Tests filter this by availability, since
// a built-in may be absent; declared ids without a built-in, such as 16, do not appear.
const uint32_t kBuiltinOrder[] = {1, 2, 3, 4, 17, 18, 19};

// ---- registration rules ---------------------------------------------------

struct RejectCase {
  const char *name;
  // Spoils a descriptor that would otherwise register. A plain function pointer suffices because
  // the lambdas in the table capture nothing.
  void (*mutate)(qb_codec_vtable &);
};

// Test listings show the case name.
void PrintTo(const RejectCase &c, std::ostream *os) { *os << c.name; }

// Each row changes one field, so a rejection can be traced to one rule. For example, id 20 is
// declared as "snappy-frame", so it clashes with the unchanged name "reg-reject-base", while 1023
// and 5 are refused because ids below 1024 must be declared. A size of 151 is one byte under the
// minimum of 152.
const RejectCase kRejections[] = {
    {"struct_size_151", [](qb_codec_vtable &v) { v.struct_size = 151; }},
    {"struct_size_0", [](qb_codec_vtable &v) { v.struct_size = 0; }},
    {"name_null", [](qb_codec_vtable &v) { v.name = nullptr; }},
    {"provider_null", [](qb_codec_vtable &v) { v.provider = nullptr; }},
    {"id_zero", [](qb_codec_vtable &v) { v.id = 0; }},
    {"encoder_new_null", [](qb_codec_vtable &v) { v.encoder_new = nullptr; }},
    {"encoder_process_null",
     [](qb_codec_vtable &v) { v.encoder_process = nullptr; }},
    {"encoder_free_null", [](qb_codec_vtable &v) { v.encoder_free = nullptr; }},
    {"decoder_new_null", [](qb_codec_vtable &v) { v.decoder_new = nullptr; }},
    {"decoder_process_null",
     [](qb_codec_vtable &v) { v.decoder_process = nullptr; }},
    {"decoder_free_null", [](qb_codec_vtable &v) { v.decoder_free = nullptr; }},
    {"id_of_registered_codec", [](qb_codec_vtable &v) { v.id = kProbeId; }},
    {"id_of_identity", [](qb_codec_vtable &v) { v.id = QB_CODEC_IDENTITY; }},
    {"declared_id_other_name", [](qb_codec_vtable &v) { v.id = 20; }},
    {"undeclared_id_below_1024", [](qb_codec_vtable &v) { v.id = 1023; }},
    {"undeclared_small_id", [](qb_codec_vtable &v) { v.id = 5; }},
    {"declared_name", [](qb_codec_vtable &v) { v.name = "snappy-raw"; }},
    {"declared_builtin_name", [](qb_codec_vtable &v) { v.name = "identity"; }},
    {"declared_token_mixed_case",
     [](qb_codec_vtable &v) { v.content_encoding = "GzIp"; }},
    {"declared_token_of_unregistered",
     [](qb_codec_vtable &v) { v.content_encoding = "BR"; }},
    {"registered_name", [](qb_codec_vtable &v) { v.name = "test-probe"; }},
    {"registered_token_other_case",
     [](qb_codec_vtable &v) { v.content_encoding = "X-Test-PROBE"; }},
};

class RegisterRejects : public ::testing::TestWithParam<RejectCase> {
 protected:
  // The rows that reuse the id, name or token of the probe codec only collide if that codec is
  // already registered. This runs before each row, so the helper has to tolerate repeated calls.
  void SetUp() override { qbt::RegisterTestCodecs(); }
};

// Besides the status, checks that a refused descriptor leaves no trace: the count and the
// generation stay as they were, and the base id does not become available.
TEST_P(RegisterRejects, OneFieldOffGivesInvalidArgument) {
  qb_codec_vtable base = Valid(5999, "reg-reject-base");
  // A local copy is enough here, without Keep, because every row expects a refusal and the
  // registry then holds no pointer to it.
  qb_codec_vtable v = base;
  GetParam().mutate(v);
  const uint64_t count = qb_int_registry_count();
  const uint64_t generation = qb_int_registry_generation();
  EXPECT_EQ(qb_register_codec(&v), QB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qb_int_registry_count(), count);
  EXPECT_EQ(qb_int_registry_generation(), generation);
  EXPECT_EQ(qb_codec_available(5999), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, RegisterRejects, ::testing::ValuesIn(kRejections),
    [](const ::testing::TestParamInfo<RejectCase> &info) {
      // The text becomes part of the test's name, so case names may hold only letters, digits and
      // underscores, and must be unique within the table.
      return std::string(info.param.name);
    });

TEST(Register, NullDescriptorIsRejected) {
  EXPECT_EQ(qb_register_codec(nullptr), QB_ERR_INVALID_ARGUMENT);
}

// Identity is already registered at start-up, so offering the very same descriptor again counts as
// a duplicate id and is not treated as a harmless repeat.
TEST(Register, BuiltinTwiceIsRejectedWithoutNewGeneration) {
  const uint64_t generation = qb_int_registry_generation();
  EXPECT_EQ(qb_register_codec(&qb_int_codec_identity),
            QB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qb_int_registry_generation(), generation);
}

TEST(Register, ValidDescriptorVariantsAreAccepted) {
  // Ids 1024 and 16 are registered here and again in DeclaredIdRules, and other tests expect
  // brotli to be unavailable. Running in a child keeps these registrations out of their registry.
  QBT_IN_CHILD([] {
    uint64_t generation = qb_int_registry_generation();
    struct {
      const char *what;
      qb_codec_vtable v;
    } cases[] = {
        {"full", Valid(5101, "reg-full")},
        {"decode only, no encoder slots", Valid(5102, "reg-decode-only")},
        {"encode only, no decoder slots", Valid(5103, "reg-encode-only")},
        {"no capabilities, no slots", Valid(5104, "reg-nothing")},
        {"id 1024", Valid(1024, "reg-1024")},
        {"unique token", Valid(5105, "reg-token")},
        {"name differing from a declared one by case",
         Valid(5106, "Identity")},
        {"id 16 with its declared name and token in capitals",
         Valid(16, "brotli")},
    };
    // The rows are adjusted by index, so inserting or moving a row in the table above means
    // renumbering these lines.
    cases[1].v.flags = QB_CODEC_CAN_DECODE;
    cases[1].v.encoder_new = nullptr;
    cases[1].v.encoder_process = nullptr;
    cases[1].v.encoder_free = nullptr;
    cases[2].v.flags = QB_CODEC_CAN_ENCODE;
    cases[2].v.decoder_new = nullptr;
    cases[2].v.decoder_process = nullptr;
    cases[2].v.decoder_free = nullptr;
    // Starts again from an empty descriptor, which clears the flags, the levels and all slots.
    // Size, id, name and provider are then put back because they are required even of a codec that
    // can do nothing.
    cases[3].v = qb_codec_vtable{};
    cases[3].v.struct_size = QB_VTABLE_SIZE;
    cases[3].v.id = 5104;
    cases[3].v.name = "reg-nothing";
    cases[3].v.provider = "quibra tests";
    cases[5].v.content_encoding = "x-reg-token";
    cases[7].v.content_encoding = "BR";
    for (auto &c : cases) {
      EXPECT_EQ(qb_register_codec(Keep(c.v)), QB_OK) << c.what;
      // Each accepted registration raises the generation by exactly one. The expected value is
      // carried from row to row, so the rows depend on their order and on nothing else registering
      // meanwhile.
      EXPECT_EQ(qb_int_registry_generation(), ++generation) << c.what;
      EXPECT_EQ(qb_codec_available(c.v.id), 1) << c.what;
    }
    EXPECT_EQ(qb_codec_from_content_encoding("br"), 16u);
    // Names are compared with case, so "Identity" finds the new codec 5106 and not the built-in
    // "identity" with id 1.
    EXPECT_EQ(qb_codec_lookup("Identity"), 5106u);
  });
}

struct DeclaredCase {
  const char *what;
  uint32_t id;
  const char *name;
  // Null means that the codec has no content-encoding token.
  const char *token;
  qb_status status;
};

// The rows share one registry and run in order. An id below 1024 needs its declared name in exact
// spelling, while a declared name or token cannot be used under another id. Tokens are compared
// without case, so "BR" suits id 16 and "GzIp" is still refused for id 2000.
TEST(Register, DeclaredIdRules) {
  QBT_IN_CHILD([] {
    const DeclaredCase cases[] = {
        {"undeclared id 1023", 1023, "reg-1023", nullptr,
         QB_ERR_INVALID_ARGUMENT},
        {"id 1024", 1024, "reg-1024", nullptr, QB_OK},
        {"brotli with token in capitals", 16, "brotli", "BR", QB_OK},
        {"brotli spelt with a capital", 16, "Brotli", nullptr,
         QB_ERR_INVALID_ARGUMENT},
        {"declared name under another id", 2000, "snappy-raw", nullptr,
         QB_ERR_INVALID_ARGUMENT},
        {"declared token in mixed case", 2000, "reg-2000", "GzIp",
         QB_ERR_INVALID_ARGUMENT},
        {"token of a declared row without its id", 2001, "reg-2001",
         "Identity", QB_ERR_INVALID_ARGUMENT},
        {"declared id 21 with its own name", 21, "snappy-raw", nullptr,
         QB_OK},
    };
    for (const DeclaredCase &c : cases) {
      qb_codec_vtable v = Valid(c.id, c.name);
      v.content_encoding = c.token;
      // Kept before the outcome is known, because an accepted descriptor must stay valid after
      // this loop pass ends.
      const qb_codec_vtable *kept = Keep(v);
      EXPECT_EQ(qb_register_codec(kept), c.status) << c.what;
    }
    EXPECT_EQ(qb_codec_available(16), 1);
    // Both rows with id 2000 were refused, one for its name and one for its token, and neither may
    // leave the id behind.
    EXPECT_EQ(qb_codec_available(2000), 0);
  });
}

// Shows that names and tokens follow different rules among registered codecs: "REG-DUP" is a new
// name beside "reg-dup", but "X-DUP" repeats the token "x-Dup". Blanks are not trimmed, so "x-dup
// " is a different token.
TEST(Register, DuplicateNamesAndTokensAmongRegistered) {
  QBT_IN_CHILD([] {
    qb_codec_vtable first = Valid(5201, "reg-dup");
    first.content_encoding = "x-Dup";
    ASSERT_EQ(qb_register_codec(Keep(first)), QB_OK);
    struct {
      const char *what;
      uint32_t id;
      const char *name;
      const char *token;
      qb_status status;
    } cases[] = {
        {"same id", 5201, "reg-dup-2", nullptr, QB_ERR_INVALID_ARGUMENT},
        {"same name", 5202, "reg-dup", nullptr, QB_ERR_INVALID_ARGUMENT},
        {"same token, other case", 5203, "reg-dup-3", "X-DUP",
         QB_ERR_INVALID_ARGUMENT},
        {"token with a trailing blank differs", 5204, "reg-dup-4", "x-dup ",
         QB_OK},
        {"name differing by case", 5205, "REG-DUP", nullptr, QB_OK},
    };
    for (const auto &c : cases) {
      qb_codec_vtable v = Valid(c.id, c.name);
      v.content_encoding = c.token;
      EXPECT_EQ(qb_register_codec(Keep(v)), c.status) << c.what;
    }
  });
}

TEST(Register, RegistryHoldsThirtyTwoCodecs) {
  QBT_IN_CHILD([] {
    // Static because a descriptor stores only the pointer to its name. An entry such as
    // "reg-fill-5300" needs 14 bytes with its terminator, and 40 entries exceed the 32 codecs the
    // registry can hold.
    static char names[40][16];
    uint64_t registered = qb_int_registry_count();
    // Guarantees at least one pass of the loop below, so that id 5300 and names[0] exist when the
    // duplicate checks use them.
    ASSERT_LT(registered, 32u);
    uint32_t next = 5300;
    while (qb_int_registry_count() < 32) {
      std::snprintf(names[next - 5300], sizeof names[0], "reg-fill-%u",
                    next);
      ASSERT_EQ(qb_register_codec(Keep(Valid(next, names[next - 5300]))),
                QB_OK);
      ++next;
    }
    // Taken once the registry is full, so that the four refused registrations below can be shown
    // to have changed nothing.
    const uint64_t generation = qb_int_registry_generation();
    // One more, valid and unique: the registry is full.
    EXPECT_EQ(qb_register_codec(Keep(Valid(5399, "reg-fill-last"))),
              QB_ERR_MEMORY);
    // A duplicate offered to a full registry is still a duplicate.
    EXPECT_EQ(qb_register_codec(Keep(Valid(5300, "reg-fill-again"))),
              QB_ERR_INVALID_ARGUMENT);
    // The id is new and only the name repeats. With the registry full, the answer must still name
    // the duplicate and not the lack of room.
    EXPECT_EQ(qb_register_codec(Keep(Valid(5398, names[0]))),
              QB_ERR_INVALID_ARGUMENT);
    // The rule for undeclared ids below 1024 also takes precedence over the capacity check.
    EXPECT_EQ(qb_register_codec(Keep(Valid(1023, "reg-fill-1023"))),
              QB_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(qb_int_registry_count(), 32u);
    EXPECT_EQ(qb_int_registry_generation(), generation);
    EXPECT_EQ(qb_codec_available(5399), 0);
    EXPECT_EQ(ListIds().size(), 32u);
  });
}

// A descriptor that ends after compress_bound (152 bytes), stored so that
// reading past its end is caught by the address sanitizer.
alignas(qb_codec_vtable) unsigned char g_short_storage[QB_VTABLE_MIN_SIZE];

// Every call overwrites the same storage and returns the same address. Once a descriptor from here
// is registered, a further call in that process would change it under the registry.
const qb_codec_vtable *ShortDescriptor(uint32_t id, const char *name,
                                       uint32_t struct_size) {
  qb_codec_vtable v = Valid(id, name);
  v.struct_size = struct_size;
  v.level_default = 2;
  // Copies only the first 152 bytes, so level_fast and level_best, which lie beyond them, do not
  // exist in the storage. The alignment given to the array makes the cast below usable.
  std::memcpy(g_short_storage, &v, QB_VTABLE_MIN_SIZE);
  return reinterpret_cast<const qb_codec_vtable *>(g_short_storage);
}

TEST(Register, ShortDescriptorOf152BytesRegisters151DoesNot) {
  QBT_IN_CHILD([] {
    EXPECT_EQ(qb_register_codec(ShortDescriptor(5401, "reg-short", 151)),
              QB_ERR_INVALID_ARGUMENT);
    // Reusing the storage is allowed here because the 151-byte attempt was refused, so the
    // registry does not point to it.
    const qb_codec_vtable *v = ShortDescriptor(5401, "reg-short", 152);
    ASSERT_EQ(qb_register_codec(v), QB_OK);
    qb_codec_info info{};
    info.struct_size = QB_CODEC_INFO_SIZE;
    ASSERT_EQ(qb_codec_get_info(5401, &info), QB_OK);
    // The record asks for both level fields but the descriptor is too short to hold them, so each
    // is reported as level_default, which is 2.
    EXPECT_EQ(info.level_fast, 2);
    EXPECT_EQ(info.level_best, 2);
  });
}

// ---- effective levels -----------------------------------------------------

struct LevelCase {
  const char *what;
  uint32_t struct_size;
  // The values stored in the descriptor; the want fields hold what the level functions must return
  // for them.
  int32_t fast, best;
  int32_t want_fast, want_best;
};

// Only when both fields are zero do they read as the default, here 4. A single zero is a real
// level: 0 and 9 stay 0 and 9. At size 159 the record is one byte short of covering both fields,
// so the stored 1 and 9 are ignored and both read as 4.
TEST(EffectiveLevels, RuleTable) {
  const LevelCase cases[] = {
      {"both stored", 160, 1, 9, 1, 9},
      {"both zero read as default", 160, 0, 0, 4, 4},
      {"fast zero kept", 160, 0, 9, 0, 9},
      {"best zero kept", 160, 3, 0, 3, 0},
      {"negative levels kept", 160, -5, 7, -5, 7},
      {"record larger than this version", 200, 1, 2, 1, 2},
      {"record without the fields", 159, 1, 9, 4, 4},
  };
  for (const LevelCase &c : cases) {
    qb_codec_vtable v = Valid(5500, "levels");
    v.struct_size = c.struct_size;
    v.level_default = 4;
    v.level_fast = c.fast;
    v.level_best = c.best;
    EXPECT_EQ(qb_int_vtable_level_fast(&v), c.want_fast) << c.what;
    EXPECT_EQ(qb_int_vtable_level_best(&v), c.want_best) << c.what;
  }
}

// The level functions work on a descriptor directly, so this one is never registered. They must
// look at struct_size before touching the level fields, as the storage ends at byte 152.
TEST(EffectiveLevels, ShortDescriptorReadsNothingBeyondItsEnd) {
  const qb_codec_vtable *v = ShortDescriptor(5501, "short", 152);
  EXPECT_EQ(qb_int_vtable_level_fast(v), 2);
  EXPECT_EQ(qb_int_vtable_level_best(v), 2);
}

TEST(EffectiveLevels, Builtins) {
  EXPECT_EQ(qb_int_vtable_level_fast(&qb_int_codec_identity), 0);
  EXPECT_EQ(qb_int_vtable_level_best(&qb_int_codec_identity), 0);
  const qb_codec_vtable *zstd = qb_int_registry_lookup(QB_CODEC_ZSTD);
  // A lookup gives null when zstd is not registered, and its levels are then not checked.
  if (zstd) {
    EXPECT_EQ(qb_int_vtable_level_fast(zstd), 1);
    EXPECT_EQ(qb_int_vtable_level_best(zstd), 19);
  }
}

// ---- declared table, lookups, availability -------------------------------

TEST(Declared, TableRows) {
  // The position of each row matters, since the loop compares by index. Note that the token
  // "deflate" belongs to zlib, while deflate-raw has no token at all.
  const qb_int_declared want[] = {
      {1, "identity", "identity"}, {2, "deflate-raw", nullptr},
      {3, "zlib", "deflate"},      {4, "gzip", "gzip"},
      {16, "brotli", "br"},        {17, "zstd", "zstd"},
      {18, "lz4-frame", nullptr},  {19, "lz4-block", nullptr},
      {20, "snappy-frame", nullptr}, {21, "snappy-raw", nullptr},
  };
  ASSERT_EQ(qb_int_declared_count(), 10u);
  for (uint64_t i = 0; i < 10; ++i) {
    const qb_int_declared *row = qb_int_declared_at(i);
    ASSERT_NE(row, nullptr) << i;
    EXPECT_EQ(row->id, want[i].id);
    EXPECT_STREQ(row->name, want[i].name);
    if (want[i].token)
      EXPECT_STREQ(row->token, want[i].token);
    else
      EXPECT_EQ(row->token, nullptr) << i;
    // Lookup by id must return the same address as access by index, so both read one table.
    EXPECT_EQ(qb_int_declared_for(want[i].id), row);
  }
  // Index 10 is one past the last row, and the largest possible index must also give null.
  EXPECT_EQ(qb_int_declared_at(10), nullptr);
  EXPECT_EQ(qb_int_declared_at(UINT64_MAX), nullptr);
  EXPECT_EQ(qb_int_declared_for(0), nullptr);
  EXPECT_EQ(qb_int_declared_for(5), nullptr);
  EXPECT_EQ(qb_int_declared_for(1024), nullptr);
}

// The cases below look up the probe codec, so they need the fixture that registers the test
// codecs.
class Lookups : public qbt::TestCodecs {};

// Names match exactly: other case or an added blank gives 0, and so does "deflate", which is a
// token and not a name. Declared names such as "brotli" are found even though no codec is
// registered for them.
TEST_F(Lookups, ByName) {
  const struct {
    const char *name;
    uint32_t id;
  } cases[] = {
      {"identity", 1},   {"zstd", 17},    {"ZSTD", 0},
      {"brotli", 16},    {"snappy-frame", 20}, {"lz4-block", 19},
      {"test-probe", kProbeId}, {"Test-Probe", 0}, {"", 0},
      {"gzip ", 0},      {" gzip", 0},    {"deflate", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(qb_codec_lookup(c.name), c.id) << c.name;
  EXPECT_EQ(qb_codec_lookup(nullptr), 0u);
}

// Case is ignored but the whole token must match, so "gzi", "x-gzip" and tokens with blanks give
// 0. Codec names are not accepted as tokens: "zlib" gives 0 while "Deflate" gives 3.
TEST_F(Lookups, ByContentEncodingIgnoringCase) {
  const struct {
    const char *token;
    uint32_t id;
  } cases[] = {
      {"zstd", 17},       {"ZSTD", 17},       {"GZIP", 4},
      {"gzip", 4},        {"Deflate", 3},     {"br", 16},
      {"BR", 16},         {"identity", 1},    {"IdEnTiTy", 1},
      {"gzip ", 0},       {" gzip", 0},       {"x-gzip", 0},
      {"gzi", 0},         {"", 0},            {"zlib", 0},
      {"lz4-frame", 0},   {"X-TEST-probe", kProbeId},
      {"test-probe", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(qb_codec_from_content_encoding(c.token), c.id) << c.token;
  EXPECT_EQ(qb_codec_from_content_encoding(nullptr), 0u);
}

TEST_F(Lookups, AvailabilityIsRegistrationNotDeclaration) {
  EXPECT_EQ(qb_codec_available(0), 0);
  EXPECT_EQ(qb_codec_available(QB_CODEC_IDENTITY), 1);
  // Holds only while no codec with this id is registered in the process, which is why the tests
  // that register brotli do so in a child.
  EXPECT_EQ(qb_codec_available(QB_CODEC_BROTLI), 0);
  EXPECT_EQ(qb_codec_lookup("brotli"), QB_CODEC_BROTLI);
  EXPECT_EQ(qb_codec_available(kProbeId), 1);
  EXPECT_EQ(qb_int_registry_lookup(0), nullptr);
  EXPECT_EQ(qb_int_registry_lookup(QB_CODEC_IDENTITY), &qb_int_codec_identity);
  // An index equal to the count is one past the end and gives null; identity holds index 0.
  EXPECT_EQ(qb_int_registry_at(qb_int_registry_count()), nullptr);
  EXPECT_EQ(qb_int_registry_at(0), &qb_int_codec_identity);
}

// ---- information and listing ----------------------------------------------

TEST_F(Lookups, InfoArgumentOrder) {
  qb_codec_info info{};
  EXPECT_EQ(qb_codec_get_info(QB_CODEC_IDENTITY, nullptr),
            QB_ERR_INVALID_ARGUMENT);
  // One byte less than the smallest accepted record size, which is 52.
  info.struct_size = 51;
  EXPECT_EQ(qb_codec_get_info(QB_CODEC_IDENTITY, &info),
            QB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qb_codec_get_info(0, &info), QB_ERR_INVALID_ARGUMENT)
      << "the record size is checked before the id";
  info.struct_size = 52;
  EXPECT_EQ(qb_codec_get_info(0, &info), QB_ERR_UNSUPPORTED);
  // A declared codec that is not registered gets the same answer as id 0 and as an unknown id.
  EXPECT_EQ(qb_codec_get_info(QB_CODEC_BROTLI, &info), QB_ERR_UNSUPPORTED);
  EXPECT_EQ(qb_codec_get_info(9999, &info), QB_ERR_UNSUPPORTED);
}

// The two level fields take up bytes 52 to 59 of the record, so they are written only from a size
// of 60. At 59 the second would be cut off, and neither is written.
TEST_F(Lookups, InfoFillsWhatTheRecordSizeCovers) {
  const struct {
    uint32_t struct_size;
    bool levels;
  } cases[] = {{52, false}, {59, false}, {60, true}, {64, true}};
  for (const auto &c : cases) {
    qb_codec_info info;
    // Fills the record with a known pattern, so a field that was not written can be told from one
    // that was set to zero. The level is read back below as the value to expect for untouched
    // fields.
    std::memset(&info, 0x5A, sizeof info);
    info.struct_size = c.struct_size;
    const int32_t untouched = info.level_fast;
    ASSERT_EQ(qb_codec_get_info(kProbeId, &info), QB_OK) << c.struct_size;
    EXPECT_EQ(info.struct_size, c.struct_size) << "never written";
    EXPECT_EQ(info.id, kProbeId);
    EXPECT_STREQ(info.name, "test-probe");
    EXPECT_STREQ(info.content_encoding, "x-test-probe");
    EXPECT_STREQ(info.provider, "quibra tests");
    EXPECT_EQ(info.level_min, 0);
    EXPECT_EQ(info.level_max, 9);
    EXPECT_EQ(info.level_default, 5);
    EXPECT_EQ(info.flags, QB_CODEC_CAN_ENCODE | QB_CODEC_CAN_DECODE |
                              QB_CODEC_CAN_FLUSH);
    EXPECT_EQ(info.has_detection, 0);
    EXPECT_EQ(info.level_fast, c.levels ? 1 : untouched) << c.struct_size;
    EXPECT_EQ(info.level_best, c.levels ? 9 : untouched) << c.struct_size;
  }
}

TEST(Info, BuiltinsReportTheirDescriptor) {
  for (uint64_t i = 0; i < qb_int_registry_count(); ++i) {
    const qb_codec_vtable *v = qb_int_registry_at(i);
    qb_codec_info info{};
    info.struct_size = QB_CODEC_INFO_SIZE;
    ASSERT_EQ(qb_codec_get_info(v->id, &info), QB_OK) << v->name;
    // Compares addresses, not characters, because both sides are plain character pointers. The
    // texts are not copied into the record.
    EXPECT_EQ(info.name, v->name) << "texts point into the descriptor";
    EXPECT_EQ(info.content_encoding, v->content_encoding);
    EXPECT_EQ(info.has_detection, (v->magic || v->sniff) ? 1 : 0) << v->name;
  }
  qb_codec_info info{};
  info.struct_size = QB_CODEC_INFO_SIZE;
  ASSERT_EQ(qb_codec_get_info(QB_CODEC_IDENTITY, &info), QB_OK);
  EXPECT_EQ(info.has_detection, 0);
  EXPECT_STREQ(info.provider, "quibra");
  EXPECT_EQ(info.flags, 7u);
  if (qb_codec_available(QB_CODEC_ZLIB)) {
    ASSERT_EQ(qb_codec_get_info(QB_CODEC_ZLIB, &info), QB_OK);
    EXPECT_EQ(info.has_detection, 1);
  }
}

TEST(List, CountArrayAndCapacity) {
  uint64_t count = 12345;
  EXPECT_EQ(qb_codec_list(nullptr, 0, nullptr), QB_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(qb_codec_list(nullptr, 0, &count), QB_OK);
  EXPECT_EQ(count, qb_int_registry_count());
  // Later lines use count - 1 as a capacity and read ids[0]. With a count of zero the subtraction
  // would wrap to a huge capacity.
  ASSERT_GE(count, 1u);

  // Two spare entries and a marker value show whether the call writes beyond the ids it has to
  // store.
  std::vector<uint32_t> ids(count + 2, 0xEEEEEEEEu);
  uint64_t short_count = 0;
  EXPECT_EQ(qb_codec_list(ids.data(), count - 1, &short_count),
            QB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(short_count, count) << "the count is stored first";
  EXPECT_EQ(ids[0], 0xEEEEEEEEu) << "array untouched";

  // A capacity above the count is accepted; only count entries are written, and the marker after
  // them survives.
  ASSERT_EQ(qb_codec_list(ids.data(), count + 2, &short_count), QB_OK);
  for (uint64_t i = 0; i < count; ++i)
    EXPECT_EQ(ids[i], qb_int_registry_at(i)->id) << i;
  EXPECT_EQ(ids[count], 0xEEEEEEEEu);
}

TEST(List, BuiltinsComeFirstInTheirFixedOrder) {
  std::vector<uint32_t> want;
  // Skips built-ins that are not present but keeps the order of the rest, so the prefix comparison
  // below holds whichever of them are registered. Other codecs may follow the built-ins.
  for (uint32_t id : kBuiltinOrder)
    if (qb_codec_available(id)) want.push_back(id);
  std::vector<uint32_t> ids = ListIds();
  ASSERT_GE(ids.size(), want.size());
  EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.begin() + want.size()),
            want);
  EXPECT_EQ(ids[0], QB_CODEC_IDENTITY);
}

TEST(List, ComplementOfAvailability) {
  // Every listed id is available; with all seven built-ins in place the
  // start-up state is exactly those seven.
  for (uint32_t id : ListIds()) EXPECT_EQ(qb_codec_available(id), 1) << id;
  bool all = true;
  for (uint32_t id : kBuiltinOrder) all = all && qb_codec_available(id);
  // Codecs registered earlier in the same process would raise the count, so the exact start-up
  // state is checked only when nothing but the seven built-ins is there. One step per registration
  // gives generation 7.
  if (all && qb_int_registry_count() == 7) {
    EXPECT_EQ(ListIds(), (std::vector<uint32_t>{1, 2, 3, 4, 17, 18, 19}));
    EXPECT_EQ(qb_int_registry_generation(), 7u);
  }
}

// ---- detection ------------------------------------------------------------

int32_t sniff_starts_with_z(const uint8_t *data, uint64_t length) {
  // The length is tested first because data is null when the input is empty.
  return length >= 1 && data[0] == 'Z';
}
// Data that matches here also matches sniff_starts_with_z, so the two together show which of
// several recognisers gets to answer.
int32_t sniff_starts_with_zz(const uint8_t *data, uint64_t length) {
  return length >= 2 && data[0] == 'Z' && data[1] == 'Z';
}
int32_t sniff_anything(const uint8_t *, uint64_t length) {
  // Answers 7 to show that any non-zero result counts as a match, not only 1.
  return length > 0 ? 7 : 0;
}

// Stores a marker in the id before the call, so that an id of 0 afterwards proves qb_sniff wrote
// it. Empty data is passed as a null pointer with length 0.
qb_status Sniff(const std::vector<uint8_t> &data, uint32_t *id) {
  *id = 0xDEADBEEF;
  return qb_sniff(data.empty() ? nullptr : data.data(), data.size(), id);
}

TEST(Sniff, ArgumentChecks) {
  uint32_t id = 77;
  const uint8_t byte = 0x1F;
  EXPECT_EQ(qb_sniff(&byte, 1, nullptr), QB_ERR_INVALID_ARGUMENT);
  // Null data is refused only together with a non-zero length. Null with length 0 is valid empty
  // input: it matches no codec and stores an id of 0.
  EXPECT_EQ(qb_sniff(nullptr, 5, &id), QB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(id, 77u) << "nothing stored before the checks pass";
  EXPECT_EQ(qb_sniff(nullptr, 0, &id), QB_ERR_UNSUPPORTED);
  EXPECT_EQ(id, 0u);
}

TEST(Sniff, BuiltinSignatures) {
  uint32_t id;
  // The first byte of the gzip signature alone is not enough for a match.
  EXPECT_EQ(Sniff({0x1F}, &id), QB_ERR_UNSUPPORTED);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(Sniff({}, &id), QB_ERR_UNSUPPORTED);
  EXPECT_EQ(id, 0u);
  if (qb_codec_available(QB_CODEC_GZIP)) {
    EXPECT_EQ(Sniff({0x1F, 0x8B}, &id), QB_OK);
    EXPECT_EQ(id, QB_CODEC_GZIP);
  }
  if (qb_codec_available(QB_CODEC_ZLIB)) {
    EXPECT_EQ(Sniff({0x78, 0x9C}, &id), QB_OK);
    EXPECT_EQ(id, QB_CODEC_ZLIB);
  }
  if (qb_codec_available(QB_CODEC_ZSTD)) {
    EXPECT_EQ(Sniff({0x28, 0xB5, 0x2F, 0xFD}, &id), QB_OK);
    EXPECT_EQ(id, QB_CODEC_ZSTD);
  }
  if (qb_codec_available(QB_CODEC_LZ4_FRAME)) {
    EXPECT_EQ(Sniff({0x04, 0x22, 0x4D, 0x18}, &id), QB_OK);
    EXPECT_EQ(id, QB_CODEC_LZ4_FRAME);
  }
}

const uint8_t kGzipMagic[] = {0x1F, 0x8B};
// Begins with the two gzip bytes, so data carrying this signature matches both codecs and only the
// length can decide between them.
const uint8_t kLongMagic[] = {0x1F, 0x8B, 0xEE, 0x51, 0x42, 0x36};

// The longer signature is registered after gzip and still wins. It needs all six bytes to be
// present and equal: with five bytes, or with 0x37 in place of 0x36, the data falls back to gzip,
// id 4.
TEST(Sniff, LongestSignatureWinsOverGzip) {
  QBT_IN_CHILD([] {
    if (!qb_codec_available(QB_CODEC_GZIP)) {
      // Stand in for the gzip codec: the declared id and name, its magic.
      qb_codec_vtable gzip = Valid(QB_CODEC_GZIP, "gzip");
      gzip.magic = kGzipMagic;
      gzip.magic_len = 2;
      ASSERT_EQ(qb_register_codec(Keep(gzip)), QB_OK);
    }
    qb_codec_vtable longer = Valid(5601, "sniff-long");
    longer.magic = kLongMagic;
    longer.magic_len = 6;
    ASSERT_EQ(qb_register_codec(Keep(longer)), QB_OK);

    const struct {
      const char *what;
      std::vector<uint8_t> data;
      uint32_t id;
    } cases[] = {
        {"all six bytes", {0x1F, 0x8B, 0xEE, 0x51, 0x42, 0x36}, 5601},
        {"six bytes and more", {0x1F, 0x8B, 0xEE, 0x51, 0x42, 0x36, 0}, 5601},
        {"last byte differs", {0x1F, 0x8B, 0xEE, 0x51, 0x42, 0x37}, 4},
        {"only five bytes", {0x1F, 0x8B, 0xEE, 0x51, 0x42}, 4},
        {"gzip header", {0x1F, 0x8B, 0x08, 0x00}, 4},
    };
    for (const auto &c : cases) {
      uint32_t id;
      EXPECT_EQ(Sniff(c.data, &id), QB_OK) << c.what;
      EXPECT_EQ(id, c.id) << c.what;
    }
  });
}

// These arrays have static storage because descriptors keep only a pointer to their signature, and
// Keep copies just the descriptor.
const uint8_t kAB[] = {'A', 'B'};
const uint8_t kABx[] = {'A', 'B', 'X'};
const uint8_t kCD[] = {'C', 'D'};

// Signatures are tried first: the longest match wins, and between equal lengths the earlier
// registration. Recognisers are asked only if no signature matches, and the first that answers in
// registration order wins.
TEST(Sniff, SignaturePassThenRecognisers) {
  QBT_IN_CHILD([] {
    // Registration order matters for ties.
    qb_codec_vtable recog_z = Valid(5701, "sniff-z");
    recog_z.sniff = sniff_starts_with_z;
    qb_codec_vtable ab = Valid(5702, "sniff-ab");
    ab.magic = kAB;
    ab.magic_len = 2;
    qb_codec_vtable ab_again = Valid(5703, "sniff-ab-again");
    ab_again.magic = kAB;
    ab_again.magic_len = 2;
    qb_codec_vtable cd_at_2 = Valid(5704, "sniff-cd-offset");
    cd_at_2.magic = kCD;
    cd_at_2.magic_len = 2;
    // The signature covers bytes 2 and 3, so at least four bytes of data are needed for it to
    // match.
    cd_at_2.magic_offset = 2;
    qb_codec_vtable recog_zz = Valid(5705, "sniff-zz");
    recog_zz.sniff = sniff_starts_with_zz;
    qb_codec_vtable abx_disabled = Valid(5706, "sniff-len0");
    abx_disabled.magic = kABx;
    // A zero length switches the signature off even though the pointer is set, leaving only the
    // recogniser to find this codec.
    abx_disabled.magic_len = 0;
    abx_disabled.sniff = sniff_anything;  // matches any non-empty data
    qb_codec_vtable huge_offset = Valid(5707, "sniff-huge-offset");
    huge_offset.magic = kAB;
    huge_offset.magic_len = 2;
    // Adding the length of 2 wraps the end round to 0, which would seem to fit any data. The check
    // has to notice the overflow before it reads at this offset.
    huge_offset.magic_offset = UINT64_MAX - 1;  // end overflows: skipped
    // Registered last, so its win on "ABX" over the two "AB" codecs comes from its length and not
    // from its place.
    qb_codec_vtable abx = Valid(5708, "sniff-abx");
    abx.magic = kABx;
    abx.magic_len = 3;
    for (const qb_codec_vtable *v :
         {&recog_z, &ab, &ab_again, &cd_at_2, &recog_zz, &abx_disabled,
          &huge_offset, &abx})
      ASSERT_EQ(qb_register_codec(Keep(*v)), QB_OK) << v->name;

    // "ZZCD" gives 5704 because its signature is found before the recogniser of 5701 is asked.
    // "qqC" has three bytes where the offset signature needs four, so it falls through to the
    // recogniser of 5706. "ZZ" suits three recognisers, and 5701 was registered first.
    const struct {
      const char *what;
      std::vector<uint8_t> data;
      qb_status status;
      uint32_t id;
    } cases[] = {
        {"equal lengths: earlier registered", {'A', 'B', 'Q'}, QB_OK, 5702},
        {"longer signature", {'A', 'B', 'X'}, QB_OK, 5708},
        {"signature at an offset", {'q', 'q', 'C', 'D'}, QB_OK, 5704},
        {"offset signature beyond the data", {'q', 'q', 'C'}, QB_OK, 5706},
        {"signature beats recogniser", {'Z', 'Z', 'C', 'D'}, QB_OK, 5704},
        {"first recogniser that answers", {'Z', 'Z'}, QB_OK, 5701},
        {"later recogniser", {'q'}, QB_OK, 5706},
        {"recognisers see empty data", {}, QB_ERR_UNSUPPORTED, 0},
    };
    for (const auto &c : cases) {
      uint32_t id;
      EXPECT_EQ(Sniff(c.data, &id), c.status) << c.what;
      EXPECT_EQ(id, c.id) << c.what;
    }
  });
}

}  // namespace
