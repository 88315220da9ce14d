// The batch engine through its C calls: known answers for a tree of files, the journal
// and resume, rekeying and verifying, refusals, a failure in mid-batch, and the key
// check from the last block.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "batch/engine.h"
#include "batch/journal.h"
#include "batch/worker_fit.h"
#include "filecodec/key_fit.h"
#include "platform/cpu.h"
#include "platform/fault_seam.h"
#include "tests/reference_encoding.h"
#include "tests/temp_dir.h"
#include "tests/vectors.h"
#include "zel/zel.h"

namespace zel {
namespace {

using test::as_string;
using test::read_file;
using test::TempDir;
using test::write_file;

// The key stays as hex text so that tests can pick vectors by comparing strings, while plain and
// encoded hold raw bytes, zeros included.
struct Known {
    std::string key_hex, plain, encoded;
};

// Each line of the vector file gives three fields in order: key, plain bytes and encoded bytes,
// all in hex. The last two are turned into bytes here; the key waits for key_of.
std::vector<Known> known_files() {
    std::vector<Known> out;
    for (const auto& f : test::vector_lines("files.txt"))
        out.push_back({f[0], as_string(test::hex_bytes(f[1])), as_string(test::hex_bytes(f[2]))});
    return out;
}

// Reads sixteen hex digits two at a time, first pair into key[0]: "fedcba98765432f1" gives 0xfe,
// 0xdc and so on to 0xf1. A shorter string makes substr or stoul throw, which fails the test;
// digits past the sixteenth are ignored.
KeySetting key_of(const std::string& hex) {
    KeySetting key{};
    for (std::size_t i = 0; i < 8; ++i) key[i] = std::uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return key;
}

// The three vectors grow together, one element each per callback, so one index i names the same
// result in all of them. Its order is that of the callbacks, which need not be that of the jobs.
struct Collected {
    std::vector<zel_batch_result> results;
    std::vector<std::string> sources, lines;
};

// Result callback for run_batch, with the Collected as its context. It takes no lock, so it relies
// on calls that do not overlap even when the batch has several threads. Both source and
// journal_line must be non-null, since a std::string is built from each.
void collect(void* context, const zel_batch_result* r) {
    auto* c = static_cast<Collected*>(context);
    c->results.push_back(*r);
    c->sources.emplace_back(r->source);
    c->lines.emplace_back(r->journal_line);
    // The kept struct is a plain copy whose pointers still lead to the caller's strings. They are
    // nulled so that no test reads through them after the callback has returned; the copies in
    // sources and lines serve instead.
    c->results.back().source = nullptr;
    c->results.back().destination = nullptr;
    c->results.back().reason = nullptr;
    c->results.back().journal_line = nullptr;
}

struct BatchRun {
    // Stays -1 when the batch could not be created and so never ran.
    int status = -1;
    zel_batch_summary summary{};
    Collected collected;
    // Holds one status per source path. If several jobs share a source, the last one reported
    // wins, so such a test has to go by the index in each result.
    std::map<std::string, int> by_source;
};

// One batch of the given jobs.
BatchRun run_batch(int mode, const KeySetting& key, const std::vector<std::pair<std::string, std::string>>& jobs,
                   const std::string& journal = {}, unsigned flags = 0, unsigned threads = 4,
                   const KeySetting* new_key = nullptr) {
    BatchRun run;
    zel_batch* batch = nullptr;
    EXPECT_EQ(zel_batch_new(mode, key.data(), &batch), ZEL_OK);
    // ASSERT_EQ cannot be used in a function that returns a value, so the failed expectation above
    // is followed by this early return, with status left at -1.
    if (batch == nullptr) return run;
    EXPECT_EQ(zel_batch_set_threads(batch, threads), ZEL_OK);
    EXPECT_EQ(zel_batch_set_journal(batch, journal.c_str()), ZEL_OK);
    EXPECT_EQ(zel_batch_set_flags(batch, flags), ZEL_OK);
    // Just the rekey runs pass a second key; in the other modes the call is left out altogether.
    if (new_key != nullptr) {
        EXPECT_EQ(zel_batch_set_new_key(batch, new_key->data()), ZEL_OK);
    }
    EXPECT_EQ(zel_batch_set_result_callback(batch, collect, &run.collected), ZEL_OK);
    for (const auto& [source, destination] : jobs)
        EXPECT_EQ(zel_batch_add(batch, source.c_str(), destination.c_str()), ZEL_OK);
    run.status = zel_batch_run(batch, &run.summary);
    // Checked here, before the free, so that each test using this helper also proves the rule for
    // its own mode and flags. The summary pointer may be null.
    EXPECT_EQ(zel_batch_run(batch, nullptr), ZEL_REFUSED) << "a batch runs once";
    zel_batch_free(batch);
    // Built after the run, when no more callbacks can change the vectors.
    for (std::size_t i = 0; i < run.collected.results.size(); ++i)
        run.by_source[run.collected.sources[i]] = run.collected.results[i].status;
    return run;
}

// Lists a folder with hidden names included, so leftovers under a dotted name show up as well. The
// names are sorted because readdir promises no order. A folder that cannot be opened gives an
// empty list, the same as an empty one.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The known answers of one key as a tree: plain files in src/, encodings expected.
struct KnownTree {
    // Source and destination pairs in the order they are added to the batch, so a result's index
    // picks its job here.
    std::vector<std::pair<std::string, std::string>> jobs;
    std::map<std::string, std::string> expected;  // destination -> bytes
};

KnownTree known_tree(const TempDir& dir, const std::string& key_hex, const std::string& out) {
    KnownTree tree;
    mkdir((dir / "src").c_str(), 0777);
    int n = 0;
    for (const Known& k : known_files()) {
        if (k.key_hex != key_hex) continue;
        // Appended, not "f" + ...: g++ 12 warns falsely (-Wrestrict) on the sum here.
        std::string name = "f";
        name += std::to_string(n++);
        write_file(dir / ("src/" + name), k.plain);
        const std::string destination = dir / (out + "/sub/" + name);
        tree.jobs.push_back({dir / ("src/" + name), destination});
        tree.expected[destination] = k.encoded;
    }
    return tree;
}

TEST(Batch, EncodesKnownAnswersIntoNewFoldersWithOneResultAndJournalLineEach) {
    TempDir dir;
    const std::string key_hex = "fedcba98765432f1";
    const KnownTree tree = known_tree(dir, key_hex, "out");
    // Also guards against a vector file with no lines for this key, where the loops below would
    // pass without checking a thing.
    ASSERT_GE(tree.jobs.size(), 8u);
    const BatchRun run = run_batch(ZEL_BATCH_ENCODE, key_of(key_hex), tree.jobs, dir / "journal");
    EXPECT_EQ(run.status, ZEL_OK);
    EXPECT_EQ(run.summary.done, tree.jobs.size());
    EXPECT_EQ(run.summary.failed + run.summary.skipped + run.summary.not_started, 0u);
    ASSERT_EQ(run.collected.results.size(), tree.jobs.size());
    // Four threads may finish the jobs in any order, so results are matched to jobs by index and
    // each index is ticked off.
    std::vector<bool> seen(tree.jobs.size());
    for (std::size_t i = 0; i < run.collected.results.size(); ++i) {
        const zel_batch_result& r = run.collected.results[i];
        EXPECT_EQ(r.status, ZEL_OK);
        // An index outside the job list makes at() throw instead of writing past the end.
        seen.at(r.index) = true;
        EXPECT_EQ(r.output_size, tree.expected.at(tree.jobs[r.index].second).size());
        JournalEntry entry;
        ASSERT_EQ(parse_journal_line(run.collected.lines[i], &entry), LineKind::entry);
        EXPECT_TRUE(entry.done);
        EXPECT_EQ(entry.source, tree.jobs[r.index].first);
        EXPECT_EQ(entry.output, tree.jobs[r.index].second);
    }
    // There are as many results as jobs, so all indexes being ticked also means that none was
    // reported twice.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), std::ptrdiff_t(seen.size()));
    for (const auto& [destination, bytes] : tree.expected) EXPECT_EQ(read_file(destination), bytes) << destination;
    // Nothing but the outputs in the folder: no hidden names left.
    EXPECT_EQ(names_in(dir / "out/sub").size(), tree.jobs.size());
    // Each done line follows a claim of the same output.
    const std::string journal = read_file(dir / "journal").value_or("");
    // The claim pattern ends in a newline and the other in a tab, so the second search cannot hit
    // the claim itself. A missing claim gives npos, which is less than nothing, and the check
    // fails.
    for (const auto& [source, destination] : tree.jobs)
        EXPECT_LT(journal.find("claim\t" + destination + "\n"), journal.find("\t" + destination + "\t"));
}

// Workers keep to folders of their own, a folder the batch made has no name looked up
// in it, and one that was there has: the known answers whatever the number of workers,
// a taken name refused and left as it was, and no hidden name left anywhere.
TEST(Batch, OutputsSpreadOverFoldersAreTheKnownAnswersWhateverTheWorkers) {
    const std::string key_hex = "fedcba98765432f1";
    for (const unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(testing::Message() << threads << " workers");
        TempDir dir;
        const KnownTree tree = known_tree(dir, key_hex, "unused");
        ASSERT_GE(tree.jobs.size(), 8u);
        std::vector<std::pair<std::string, std::string>> jobs;
        std::map<std::string, std::string> expected;
        std::map<std::string, std::size_t> names;  // folder -> outputs in it
        for (std::size_t i = 0; i < 5 * tree.jobs.size(); ++i) {
            const auto& [source, destination] = tree.jobs[i % tree.jobs.size()];
            const std::string folder = "out/d" + std::to_string(i % 7 / 2);
            const std::string output = dir / (folder + "/f" + std::to_string(i));
            jobs.push_back({source, output});
            expected[output] = tree.expected.at(destination);
            ++names[folder];
        }
        // out/d0 is there beforehand, with a file under one output's name.
        std::filesystem::create_directories(dir / "out/d0");
        write_file(dir / "out/d0/taken", "not ours");
        jobs.push_back({tree.jobs[0].first, dir / "out/d0/taken"});
        ++names["out/d0"];
        const BatchRun run = run_batch(ZEL_BATCH_ENCODE, key_of(key_hex), jobs, {}, 0, threads);
        EXPECT_EQ(run.summary.done, expected.size());
        EXPECT_EQ(run.summary.failed, 1u);
        EXPECT_EQ(run.by_source.size(), tree.jobs.size());
        ASSERT_EQ(run.collected.results.size(), jobs.size());
        for (const auto& r : run.collected.results)
            EXPECT_EQ(r.status, r.index == jobs.size() - 1 ? int(ZEL_EXISTS) : int(ZEL_OK)) << r.index;
        for (const auto& [output, bytes] : expected) EXPECT_EQ(read_file(output), bytes) << output;
        EXPECT_EQ(read_file(dir / "out/d0/taken"), "not ours");
        for (const auto& [folder, count] : names) EXPECT_EQ(names_in(dir / folder).size(), count) << folder;
    }
}

TEST(Batch, DecodesRekeysAndVerifiesTheSameBytes) {
    TempDir dir;
    const std::string key_hex = "0011223344556677";
    const KeySetting key = key_of(key_hex), other = key_of("fedcba98765432f1");
    // Jobs 3 and 5 are picked by number further down, so the vectors must hold at least six files
    // for this key.
    const KnownTree tree = known_tree(dir, key_hex, "enc");
    ASSERT_EQ(run_batch(ZEL_BATCH_ENCODE, key, tree.jobs).summary.done, tree.jobs.size());

    // All four lists start from the encoded file: .plain is its decoding, .other its rekeying, and
    // .back the rekeying of .other with the two keys swapped. Verify pairs the plain source with
    // the encoding.
    std::vector<std::pair<std::string, std::string>> decode_jobs, rekey_jobs, back_jobs, verify_jobs;
    for (const auto& [source, encoded] : tree.jobs) {
        decode_jobs.push_back({encoded, encoded + ".plain"});
        rekey_jobs.push_back({encoded, encoded + ".other"});
        back_jobs.push_back({encoded + ".other", encoded + ".back"});
        verify_jobs.push_back({source, encoded});
    }
    EXPECT_EQ(run_batch(ZEL_BATCH_DECODE, key, decode_jobs).summary.done, tree.jobs.size());
    EXPECT_EQ(run_batch(ZEL_BATCH_REKEY, key, rekey_jobs, {}, 0, 3, &other).summary.done, tree.jobs.size());
    // Reads the .other files written by the run before it, so these two runs cannot change places.
    EXPECT_EQ(run_batch(ZEL_BATCH_REKEY, other, back_jobs, {}, 0, 2, &key).summary.done, tree.jobs.size());
    for (std::size_t i = 0; i < tree.jobs.size(); ++i) {
        const std::string plain = read_file(tree.jobs[i].first).value_or("?");
        EXPECT_EQ(read_file(decode_jobs[i].second), plain);
        // The rekeyed file is the other key's encoding, and rekeyed back it is the first.
        std::string expected(std::size_t(zel_encoded_size(plain.size())), '\0');
        // The vectors chosen here are for the first key, so the bytes wanted under the other key
        // are computed with the one-buffer call.
        std::size_t size = 0;
        ASSERT_EQ(zel_encode_buffer(other.data(), plain.data(), plain.size(), expected.data(), expected.size(), &size),
                  ZEL_OK);
        EXPECT_EQ(read_file(rekey_jobs[i].second), expected);
        EXPECT_EQ(read_file(back_jobs[i].second), read_file(tree.jobs[i].second));
    }
    const BatchRun verified = run_batch(ZEL_BATCH_VERIFY, key, verify_jobs);
    EXPECT_EQ(verified.summary.done, tree.jobs.size());
    // One flipped bit, one wrong key: differs, and nothing is written by verifying.
    std::string changed = read_file(tree.jobs[3].second).value_or("");
    // Flipping a bit of the last byte keeps the size the same, so the difference can be found in
    // the content alone, and not before the end of the file.
    changed[changed.size() - 1] ^= 0x10;
    write_file(tree.jobs[3].second, changed);
    // Taken after the change, and by now holding the .plain, .other and .back files too; the same
    // list must come back after both verify runs.
    const auto before = names_in(dir / "enc/sub");
    const BatchRun differs = run_batch(ZEL_BATCH_VERIFY, key, verify_jobs, dir / "unused-journal");
    EXPECT_EQ(differs.by_source.at(tree.jobs[3].first), ZEL_DIFFERS);
    EXPECT_EQ(differs.summary.failed, 1u);
    // With the wrong key no file matches, so the count is the whole list and not just the changed
    // one.
    EXPECT_EQ(run_batch(ZEL_BATCH_VERIFY, other, verify_jobs).summary.failed, tree.jobs.size());
    EXPECT_EQ(names_in(dir / "enc/sub"), before);
    // A rekey with a key that does not fit writes nothing.
    const BatchRun wrong = run_batch(ZEL_BATCH_REKEY, other, {{tree.jobs[5].second, dir / "wrong"}}, {}, 0, 1, &key);
    EXPECT_EQ(wrong.collected.results.at(0).status, ZEL_WRONG_KEY);
    EXPECT_FALSE(read_file(dir / "wrong").has_value());
}

// The known answers are at most 40 bytes, far short of one chunk. A file cut into
// several uneven chunks on one worker, the way a batch's files below the large size
// go, is checked byte for byte in every mode against the bit-serial reference, itself
// first held to the independent known answers.
TEST(Batch, AFileOfManyChunksMatchesTheReferenceInEveryMode) {
    for (const Known& k : known_files())
        ASSERT_EQ(as_string(test::reference_encoding(std::vector<std::uint8_t>(k.plain.begin(), k.plain.end()),
                                                     key_of(k.key_hex))),
                  k.encoded)
            << k.key_hex << " " << k.plain.size();
    TempDir dir;
    const KeySetting key = key_of("0011223344556677"), other = key_of("fedcba98765432f1");
    // Three of the largest chunks and a few bytes: the last block holds 5 plain bytes.
    const std::vector<std::uint8_t> plain = test::random_bytes(3 * (256 << 10) + 5, 26);
    const std::string encoded = as_string(test::reference_encoding(plain, key));
    const std::string rekeyed = as_string(test::reference_encoding(plain, other));
    write_file(dir / "plain", as_string(plain));
    write_file(dir / "ref.zel", encoded);
    ASSERT_EQ(run_batch(ZEL_BATCH_ENCODE, key, {{dir / "plain", dir / "enc"}}, {}, 0, 1).summary.done, 1u);
    EXPECT_TRUE(read_file(dir / "enc") == encoded) << "encoded";
    ASSERT_EQ(run_batch(ZEL_BATCH_DECODE, key, {{dir / "ref.zel", dir / "dec"}}, {}, 0, 1).summary.done, 1u);
    EXPECT_TRUE(read_file(dir / "dec") == as_string(plain)) << "decoded";
    ASSERT_EQ(run_batch(ZEL_BATCH_REKEY, key, {{dir / "ref.zel", dir / "rek"}}, {}, 0, 1, &other).summary.done, 1u);
    EXPECT_TRUE(read_file(dir / "rek") == rekeyed) << "rekeyed";
    EXPECT_EQ(run_batch(ZEL_BATCH_VERIFY, key, {{dir / "plain", dir / "ref.zel"}}, {}, 0, 1).summary.done, 1u);
    // A byte changed in the last chunk only, where a pass that stopped early would not look.
    std::string changed = encoded;
    changed[changed.size() - 12] ^= 0x01;
    write_file(dir / "changed.zel", changed);
    EXPECT_EQ(run_batch(ZEL_BATCH_VERIFY, key, {{dir / "plain", dir / "changed.zel"}}, {}, 0, 1)
                  .collected.results.at(0)
                  .status,
              ZEL_DIFFERS);
}

TEST(Batch, ResumeSkipsWhatIsDoneAndStillTrueAndRedoesTheRest) {
    TempDir dir;
    const KeySetting key = key_of("0011223344556677");
    const KnownTree tree = known_tree(dir, "0011223344556677", "out");
    const std::string journal = dir / "journal";
    ASSERT_EQ(run_batch(ZEL_BATCH_ENCODE, key, tree.jobs, journal).summary.done, tree.jobs.size());

    // Resumed, it skips them all; run again without resume, it refuses outputs that
    // exist, and journals those failures: the last word about a job counts, so the
    // next resume does them again, over outputs it knows as its own.
    const BatchRun resumed = run_batch(ZEL_BATCH_ENCODE, key, tree.jobs, journal, ZEL_BATCH_RESUME);
    EXPECT_EQ(resumed.summary.skipped, tree.jobs.size());
    const BatchRun again = run_batch(ZEL_BATCH_ENCODE, key, tree.jobs, journal);
    EXPECT_EQ(again.summary.failed, tree.jobs.size());
    for (const auto& r : again.collected.results) EXPECT_EQ(r.status, ZEL_EXISTS);
    const BatchRun redone = run_batch(ZEL_BATCH_ENCODE, key, tree.jobs, journal, ZEL_BATCH_RESUME);
    EXPECT_EQ(redone.summary.done, tree.jobs.size());
    for (const auto& [destination, bytes] : tree.expected) EXPECT_EQ(read_file(destination), bytes);

    // Changed: a source's content and time, an output removed, an output cut short,
    // and a torn last line in the journal.
    write_file(tree.jobs[0].first, "changed source");
    unlink(tree.jobs[1].second.c_str());
    truncate(tree.jobs[2].second.c_str(), 4);
    write_file(journal, read_file(journal).value_or("") + "done\t" + tree.jobs[4].first);
    const BatchRun redo = run_batch(ZEL_BATCH_ENCODE, key, tree.jobs, journal, ZEL_BATCH_RESUME, 2);
    EXPECT_EQ(redo.summary.done, 3u);
    EXPECT_EQ(redo.summary.skipped, tree.jobs.size() - 3);
    EXPECT_EQ(redo.summary.failed, 0u);
    for (std::size_t i = 1; i < 3; ++i)
        EXPECT_EQ(read_file(tree.jobs[i].second), tree.expected.at(tree.jobs[i].second));
    std::string expected(std::size_t(zel_encoded_size(14)), '\0');
    std::size_t size = 0;
    ASSERT_EQ(zel_encode_buffer(key.data(), "changed source", 14, expected.data(), expected.size(), &size), ZEL_OK);
    EXPECT_EQ(read_file(tree.jobs[0].second), expected);
    // The torn line was closed before the new lines: every line parses but that one.
    const std::string text = read_file(journal).value_or("");
    std::size_t unreadable = 0, start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        JournalEntry entry;
        JournalHeader header;
        const std::string_view line = std::string_view(text).substr(start, end - start);
        unreadable += !parse_header_line(line, &header) && parse_journal_line(line, &entry) == LineKind::unreadable;
    }
    EXPECT_EQ(unreadable, 1u);
    EXPECT_EQ(start, text.size());
}

TEST(Batch, RefusalsAreReportedAndTheBatchGoesOn) {
    TempDir dir;
    // Sets the stage for eight jobs, each with its own obstacle except the one that is to succeed:
    // a missing source, a taken name, a file onto itself, folders on either side, one output
    // wanted twice, and a device.
    const KeySetting key = key_of("0011223344556677");
    write_file(dir / "a", "plain a");
    write_file(dir / "b", "plain b");
    write_file(dir / "taken", "not ours");
    mkdir((dir / "folder").c_str(), 0777);
    write_file(dir / "bad.zel", "short");
    const BatchRun run = run_batch(ZEL_BATCH_ENCODE, key,
                                   {{dir / "missing", dir / "o1"},
                                    {dir / "a", dir / "taken"},
                                    {dir / "a", dir / "a"},
                                    {dir / "b", dir / "folder"},
                                    {dir / "folder", dir / "o2"},
                                    {dir / "a", dir / "o3"},
                                    {dir / "b", dir / "o3"},
                                    {"/dev/null", dir / "o4"}});
    EXPECT_EQ(run.status, ZEL_OK);
    // In job order. Jobs 5 and 6 both want o3, and although four threads are at work the one
    // listed first must get it and the other must find it taken.
    const std::vector<int> expected = {ZEL_CANNOT_OPEN, ZEL_EXISTS, ZEL_CANNOT_OPEN, ZEL_CANNOT_OPEN,
                                       ZEL_CANNOT_OPEN, ZEL_OK,     ZEL_EXISTS,      ZEL_NOT_A_FILE};
    // A job that never reports keeps -1, which matches no expected status.
    std::vector<int> got(expected.size(), -1);
    for (const auto& r : run.collected.results) got.at(r.index) = r.status;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(run.summary.done, 1u);
    // The device is counted apart from the failures, so the eight jobs split into 1 done, 1 not a
    // file and 6 failed.
    EXPECT_EQ(run.summary.not_files, 1u);
    EXPECT_EQ(run.summary.failed, 6u);
    EXPECT_EQ(read_file(dir / "taken"), "not ours");
    // Job 2 named this file as both source and destination, and the refusal must leave its content
    // alone.
    EXPECT_EQ(read_file(dir / "a"), "plain a");
    EXPECT_FALSE(read_file(dir / "o1").has_value());
    // --force replaces what is there, in one step.
    const BatchRun forced = run_batch(ZEL_BATCH_ENCODE, key, {{dir / "a", dir / "taken"}}, {}, ZEL_BATCH_FORCE);
    EXPECT_EQ(forced.summary.done, 1u);
    // o3 was won by the job that encoded a, and the key is the same, so both outputs must hold the
    // same bytes.
    EXPECT_EQ(read_file(dir / "taken"), read_file(dir / "o3"));
    // Decoding what is not an encoding is refused.
    EXPECT_EQ(run_batch(ZEL_BATCH_DECODE, key, {{dir / "bad.zel", dir / "bad"}}).collected.results.at(0).status,
              ZEL_REFUSED);
}

TEST(Batch, FailureInMidBatchLeavesNoNameAndFailFastStops) {
    TempDir dir;
    const KeySetting key = key_of("0011223344556677");
    std::vector<std::pair<std::string, std::string>> jobs;
    for (int i = 0; i < 6; ++i) {
        // The sizes 600000 to 600005 leave 0 to 5 over a multiple of 8, so the files need padding
        // of different lengths. Each is filled with its own letter, so an output written from the
        // wrong source would show.
        write_file(dir / ("in" + std::to_string(i)), std::string(600000 + i, char('a' + i)));
        jobs.push_back({dir / ("in" + std::to_string(i)), dir / ("out/o" + std::to_string(i))});
    }
    // One thread; a read well inside the batch fails (reads, unlike writes, are the
    // sources' alone, not the journal's). Which file it falls in depends on how the
    // passes cut their reads, so the test finds the one that failed and checks the rest.
    arm_read_fault(10);
    const BatchRun run = run_batch(ZEL_BATCH_ENCODE, key, jobs, dir / "journal", 0, 1);
    // Disarmed straight after the run, before the test does its own reads of sources and outputs.
    arm_read_fault(0);
    EXPECT_EQ(run.summary.failed, 1u);
    EXPECT_EQ(run.summary.done, 5u);
    std::vector<std::string> expected_names;
    std::string failed_source;
    for (int i = 0; i < 6; ++i) {
        const int status = run.by_source.at(jobs[std::size_t(i)].first);
        // The one file hit by the fault is remembered by its source; any other status than ZEL_OK
        // fails in the branch below.
        if (status == ZEL_PASS_FAILED) {
            failed_source = jobs[std::size_t(i)].first;
        } else {
            EXPECT_EQ(status, ZEL_OK) << i;
            expected_names.push_back("o" + std::to_string(i));
            // The wanted bytes come from the tests' reference encoding and not from the library,
            // so a mistake in the library cannot hide by being on both sides.
            const std::string plain = read_file(jobs[std::size_t(i)].first).value_or("");
            const std::vector<std::uint8_t> expected =
                test::reference_encoding(std::vector<std::uint8_t>(plain.begin(), plain.end()), key);
            EXPECT_EQ(read_file(jobs[std::size_t(i)].second), std::string(expected.begin(), expected.end())) << i;
        }
    }
    ASSERT_FALSE(failed_source.empty());
    // The expected names were gathered from o0 upwards, which is already the sorted order that
    // names_in returns.
    EXPECT_EQ(names_in(dir / "out"), expected_names) << "the failed file's name, and nothing else, missing";
    EXPECT_NE(read_file(dir / "journal").value_or("").find("failed\t" + failed_source + "\t"), std::string::npos);
    // With fail-fast the batch stops after the failure: later jobs are not started.
    arm_write_fault(2);
    const BatchRun fast = run_batch(ZEL_BATCH_ENCODE, key, jobs, {}, ZEL_BATCH_FORCE | ZEL_BATCH_FAIL_FAST, 1);
    arm_write_fault(0);
    EXPECT_EQ(fast.summary.failed, 1u);
    // With a single thread no other job is under way when the first one fails, so out of six, 1 is
    // failed and 5 are not started.
    EXPECT_EQ(fast.summary.not_started, jobs.size() - 1);
}

// A job is reported done only once its done line is in the journal: whichever write
// fails (an output's, the claims', the done lines'), no result says done of a file whose
// line the journal lacks, nor hands back a line that was not written, and the summary
// counts no more done than the journal shows. The write of the done lines failing
// leaves the outputs named and claimed, and their files failed.
TEST(Batch, NoFileIsReportedDoneWhoseDoneLineWasNotJournalled) {
    TempDir dir;
    const KeySetting key = key_of("0011223344556677");
    std::vector<std::pair<std::string, std::string>> jobs;
    for (int i = 0; i < 3; ++i) {
        write_file(dir / ("in" + std::to_string(i)), std::string(100 + std::size_t(i), char('a' + i)));
        jobs.push_back({dir / ("in" + std::to_string(i)), dir / ("out/o" + std::to_string(i))});
    }
    bool done_lines_failed = false;
    for (long nth = 1; nth <= 12; ++nth) {
        SCOPED_TRACE("write fault " + std::to_string(nth));
        std::filesystem::remove_all(dir / "out");
        std::filesystem::remove(dir / "journal");
        arm_write_fault(nth);
        const BatchRun run = run_batch(ZEL_BATCH_ENCODE, key, jobs, dir / "journal", 0, 1);
        arm_write_fault(0);
        const std::string journal = read_file(dir / "journal").value_or("");
        std::uint64_t done_lines = 0;
        for (std::size_t at = journal.find("\ndone\t"); at != std::string::npos; at = journal.find("\ndone\t", at + 1))
            ++done_lines;
        EXPECT_LE(run.summary.done, done_lines);
        for (std::size_t i = 0; i < run.collected.results.size(); ++i) {
            const std::string& line = run.collected.lines[i];
            if (!line.empty()) {
                EXPECT_NE(journal.find(line + "\n"), std::string::npos) << line;
            }
            if (run.collected.results[i].status != ZEL_OK) continue;
            EXPECT_NE(journal.find("\ndone\t" + run.collected.sources[i] + "\t"), std::string::npos)
                << run.collected.sources[i];
        }
        done_lines_failed =
            done_lines_failed || (journal.find("\nclaim\t") != std::string::npos && done_lines == 0 &&
                                  run.summary.failed == jobs.size() && std::filesystem::exists(jobs[0].second));
    }
    EXPECT_TRUE(done_lines_failed) << "no fault fell on the done lines";
}

// A cancel stops a file at its next piece (one thread: streamed) or chunk (spread over
// four): no output, no result, and far from all of its bytes gone through; the bytes it
// did go through were counted as they went (a progress line moves within a file), not
// topped up at its end, which it never had. The batch is held at its third write while
// the test cancels, so the moment does not depend on the machine's speed.
TEST(Batch, CancelStopsAFileInMidPassAndItsBytesCountAsTheyGo) {
    TempDir dir;
    constexpr std::uint64_t SIZE = 256 << 20;
    write_file(dir / "big", "");
    std::filesystem::resize_file(dir / "big", SIZE);  // sparse: read at memory speed
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        std::atomic<bool> cancel{false};
        std::atomic<std::uint64_t> seen{0};
        BatchSettings settings;
        settings.key = key_of("0011223344556677");
        settings.threads = threads;  // one job: all of them on it
        settings.cancel = &cancel;
        settings.bytes_seen = &seen;
        BatchSummary summary;
        int status = -1;
        arm_write_pause(3);
        std::thread batch([&] { status = run_batch(settings, {{dir / "big", dir / "big.zel"}}, &summary); });
        await_write_pause();
        cancel = true;
        release_write_pause();
        batch.join();
        arm_write_pause(0);
        EXPECT_EQ(status, BATCH_DONE);
        EXPECT_EQ(summary.not_started, 1u);
        EXPECT_EQ(summary.done, 0u);
        EXPECT_FALSE(std::filesystem::exists(dir / "big.zel"));
        EXPECT_GT(seen.load(), 0u) << "no bytes counted within the file";
        EXPECT_LT(seen.load(), SIZE / 2) << "the pass went on after the cancel";
    }
}

// The workers start through the platform's threads and take their buffers from its
// memory, so the test seam reaches both: a batch whose first worker cannot start has
// none (the rest are not tried) and fails as zel(3) says; one that gets a worker runs
// whole on it; a worker that cannot have its buffer starts no job.
TEST(Batch, WorkersThatCannotStartOrHaveTheirBufferFailAsDocumented) {
    TempDir dir;
    const KeySetting key = key_of("0011223344556677");
    write_file(dir / "a", "first");
    write_file(dir / "b", "second");
    struct Case {
        const char* name;
        void (*arm)(long);
        long nth;
        unsigned threads;
        int status;
        std::uint64_t done, not_started;
    };
    const Case cases[] = {
        {"no thread", arm_thread_fault, 1, 1, ZEL_PASS_FAILED, 0, 0},
        {"first of four threads", arm_thread_fault, 1, 4, ZEL_PASS_FAILED, 0, 0},
        {"second of two threads", arm_thread_fault, 2, 2, ZEL_OK, 2, 0},
        {"no buffer", arm_allocation_fault, 1, 1, ZEL_OK, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "out");
        c.arm(c.nth);
        const BatchRun run = run_batch(ZEL_BATCH_ENCODE, key, {{dir / "a", dir / "out/a"}, {dir / "b", dir / "out/b"}},
                                       {}, 0, c.threads);
        c.arm(0);
        EXPECT_EQ(run.status, c.status);
        if (c.status != ZEL_OK) continue;
        EXPECT_EQ(run.summary.done, c.done);
        EXPECT_EQ(run.summary.not_started, c.not_started);
        EXPECT_EQ(names_in(dir / "out").size(), c.done);
    }
}

// Left to the batch, workers are started beyond the first ones as the files met call
// for them; one that cannot be started leaves the batch to those it has, whole.
TEST(Batch, WorkersStartedAsTheFilesCallForThemAndOneRefusedLeavesTheBatchWhole) {
    const unsigned processors = usable_cpu_count();
    constexpr std::size_t SIZE = 64 << 10;
    const unsigned first = small_file_workers(processors);
    if (fitted_batch_workers(processors, SIZE) <= first) {
        GTEST_SKIP() << processors << " processors: files of 64 KiB take no more workers than small ones";
    }
    TempDir dir;
    const KeySetting key = key_of("0011223344556677");
    std::vector<std::pair<std::string, std::string>> jobs;
    std::vector<std::uint8_t> plain(SIZE);
    const std::size_t files = 3 * std::size_t(processors) + 8;
    for (std::size_t i = 0; i < files; ++i) {
        for (std::size_t b = 0; b < SIZE; ++b) plain[b] = std::uint8_t(b * 7 + i * 13 + (b >> 9));
        const std::string name = "f" + std::to_string(i);
        write_file(dir / name, as_string(plain));
        jobs.emplace_back(dir / name, (dir / "out").append("/").append(name));
    }
    for (const long refused : {0L, long(first) + 1, long(first) + 2}) {
        SCOPED_TRACE(refused);
        std::filesystem::remove_all(dir / "out");
        arm_thread_fault(refused);
        const BatchRun run = run_batch(ZEL_BATCH_ENCODE, key, jobs, {}, 0, 0);
        const bool refusal_left = refused != 0 && fault_on_thread_start();
        arm_thread_fault(0);
        EXPECT_FALSE(refusal_left) << "no more than " << refused - 1 << " threads were started";
        EXPECT_EQ(run.status, ZEL_OK);
        EXPECT_EQ(run.summary.done, files);
        EXPECT_EQ(run.summary.not_started, 0u);
        EXPECT_EQ(names_in(dir / "out").size(), files);
    }
    for (std::size_t b = 0; b < SIZE; ++b) plain[b] = std::uint8_t(b * 7 + (files - 1) * 13 + (b >> 9));
    EXPECT_EQ(read_file(jobs.back().second), as_string(test::reference_encoding(plain, key)));
}

// A job under way when a later one fails under fail-fast ends as it would on one
// thread, however many there are and whichever way its file goes (spread over idle
// threads from four on): "start no job after a failure" stops starts, not passes.
TEST(Batch, FailFastLetsTheJobUnderWayEndTheSameOnAnyNumberOfThreads) {
    TempDir dir;
    constexpr std::uint64_t SIZE = 64 << 20;
    write_file(dir / "big", "");
    std::filesystem::resize_file(dir / "big", SIZE);  // sparse: read at memory speed
    const KeySetting key = key_of("0011223344556677");
    for (const unsigned threads : {1u, 2u, 4u, 8u}) {
        SCOPED_TRACE(threads);
        std::filesystem::remove_all(dir / "out");
        const BatchRun run = run_batch(ZEL_BATCH_ENCODE, key,
                                       {{dir / "big", dir / "out/big.zel"}, {dir / "missing", dir / "out/missing.zel"}},
                                       {}, ZEL_BATCH_FAIL_FAST, threads);
        EXPECT_EQ(run.summary.done, 1u);
        EXPECT_EQ(run.summary.failed, 1u);
        EXPECT_EQ(run.summary.not_started, 0u);
        EXPECT_EQ(run.by_source.at(dir / "big"), ZEL_OK);
        EXPECT_EQ(run.by_source.at(dir / "missing"), ZEL_CANNOT_OPEN);
        EXPECT_EQ(std::filesystem::file_size(dir / "out/big.zel"), 4 + SIZE + 8);
    }
}

TEST(Batch, ByDefaultAThirdOfTheProcessorsWorkAndNeverFewerThanFour) {
    const struct {
        unsigned processors, workers;
    } cases[] = {{1, 2}, {2, 2}, {3, 3}, {4, 4}, {8, 4}, {12, 4}, {15, 5}, {16, 5}, {30, 10}, {64, 21}};
    for (const auto& c : cases) EXPECT_EQ(small_file_workers(c.processors), c.workers) << c.processors;
}

// A fifth more of the small files' workers for each doubling of the mean size from
// 4 KiB, rounded, within the processors; never fewer than for small files.
TEST(Batch, WorkersGrowWithTheMeanFileSizeUpToTheProcessors) {
    constexpr std::uint64_t KIB = 1024;
    const struct {
        unsigned processors;
        std::uint64_t mean;
        unsigned workers;
    } cases[] = {
        {15, 0, 5},           {15, 4 * KIB, 5},     {15, 8 * KIB - 1, 5}, {15, 8 * KIB, 6},    {15, 16 * KIB, 7},
        {15, 64 * KIB, 9},    {15, 100 * KIB, 9},   {15, 128 * KIB, 10},  {15, 256 * KIB, 11}, {15, 1024 * KIB, 13},
        {15, 4096 * KIB, 15}, {15, 1ull << 40, 15}, {8, 4 * KIB, 4},      {8, 64 * KIB, 7},    {8, 1024 * KIB, 8},
        {64, 4 * KIB, 21},    {64, 64 * KIB, 38},   {64, 1ull << 30, 64}, {1, 0, 2},           {1, 1ull << 30, 2},
        {2, 4 * KIB, 2},      {2, 1ull << 30, 2},   {4, 1024 * KIB, 4},   {5, 1024 * KIB, 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fitted_batch_workers(c.processors, c.mean), c.workers) << c.processors << " " << c.mean;
}

TEST(Batch, OutputModeIsTheSourcesLessTheUmask) {
    TempDir dir;
    const KeySetting key = key_of("0011223344556677");
    write_file(dir / "ro", "read only");
    write_file(dir / "rw", "read write");
    // Unlike creating a file, chmod is not subject to the umask, so the sources have exactly these
    // modes.
    chmod((dir / "ro").c_str(), 0444);
    chmod((dir / "rw").c_str(), 0666);
    // The umask the process started with, which the engine takes off.
    const mode_t mask = umask(0);
    // The umask can be read only by setting it, so the old value is put back at once, before the
    // batch creates any file.
    umask(mask);
    ASSERT_EQ(
        run_batch(ZEL_BATCH_ENCODE, key, {{dir / "ro", dir / "ro.zel"}, {dir / "rw", dir / "rw.zel"}}).summary.done,
        2u);
    struct stat st {};
    ASSERT_EQ(stat((dir / "ro.zel").c_str(), &st), 0);
    // With a umask of 022, for example, the read-only file stays 0444 and the other goes from 0666
    // to 0644.
    EXPECT_EQ(st.st_mode & 0777, 0444 & ~mask);
    ASSERT_EQ(stat((dir / "rw.zel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

std::int64_t modified_ns(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Every output keeps its source's modification time, to the nanosecond, as cp -a,
// rsync -a and tar keep it: an encoded tree, decoded, has the plain tree's times.
TEST(Batch, OutputsKeepTheirSourcesModificationTime) {
    TempDir dir;
    const KeySetting key = key_of("0011223344556677"), other = key_of("fedcba98765432f1");
    const struct {
        const char* name;
        timespec time;
    } sources[] = {{"recent", {1'700'000'000, 123'456'789}}, {"before-1970", {-2, 500'000'000}}};
    std::vector<std::pair<std::string, std::string>> encode, decode, rekey;
    for (const auto& s : sources) {
        write_file(dir / s.name, std::string("plain of ") + s.name);
        const timespec times[2] = {{0, UTIME_OMIT}, s.time};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / s.name).c_str(), times, 0), 0);
        encode.push_back({dir / s.name, dir / (std::string("enc/") + s.name)});
        decode.push_back({dir / (std::string("enc/") + s.name), dir / (std::string("dec/") + s.name)});
        rekey.push_back({dir / (std::string("enc/") + s.name), dir / (std::string("re/") + s.name)});
    }
    EXPECT_EQ(run_batch(ZEL_BATCH_ENCODE, key, encode).summary.done, 2u);
    EXPECT_EQ(run_batch(ZEL_BATCH_DECODE, key, decode).summary.done, 2u);
    EXPECT_EQ(run_batch(ZEL_BATCH_REKEY, key, rekey, {}, 0, 4, &other).summary.done, 2u);
    for (const auto& s : sources) {
        SCOPED_TRACE(s.name);
        const std::int64_t expected = std::int64_t(s.time.tv_sec) * 1'000'000'000 + s.time.tv_nsec;
        for (const char* folder : {"enc/", "dec/", "re/"})
            EXPECT_EQ(modified_ns(dir / (folder + std::string(s.name))), expected) << folder;
        EXPECT_EQ(read_file(dir / (std::string("dec/") + s.name)), std::string("plain of ") + s.name);
    }
}

// A source written while the batch reads it fails, as zel fails it: its output would be
// a version that never existed (the old head, the new tail). Nothing is named, the
// journal says failed, and a resume does it again. The batch is held at its third write
// while the test rewrites the head and the tail of the file, streamed by one thread
// and spread over three.
TEST(Batch, ASourceWrittenWhileReadFailsAndResumeDoesItAgain) {
    const KeySetting key = key_of("0011223344556677");
    constexpr std::uint64_t SIZE = 40 << 20;  // over the size that takes threads of its own
    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        TempDir dir;
        const std::string source = dir / "big", output = dir / "out/big.zel", journal = dir / "journal";
        write_file(source, "");
        std::filesystem::resize_file(source, SIZE);
        // An earlier time, so that the change shows whatever the clock's grain.
        const timespec earlier[2] = {{1'000'000, 0}, {1'000'000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), earlier, 0), 0);
        BatchRun first;
        arm_write_pause(3);
        std::thread batch([&] { first = run_batch(ZEL_BATCH_ENCODE, key, {{source, output}}, journal, 0, threads); });
        await_write_pause();
        {
            const int fd = open(source.c_str(), O_WRONLY);
            EXPECT_EQ(pwrite(fd, "head", 4, 0), 4);
            EXPECT_EQ(pwrite(fd, "tail", 4, SIZE - 4), 4);
            close(fd);
        }
        release_write_pause();
        batch.join();
        arm_write_pause(0);
        EXPECT_EQ(first.summary.failed, 1u);
        EXPECT_EQ(first.summary.done, 0u);
        EXPECT_EQ(first.by_source[source], ZEL_PASS_FAILED);
        ASSERT_EQ(first.collected.lines.size(), 1u);
        EXPECT_EQ(first.collected.lines[0].rfind("failed\t", 0), 0u) << first.collected.lines[0];
        EXPECT_NE(first.collected.lines[0].find("changed while it was read"), std::string::npos);
        EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{});

        const BatchRun again = run_batch(ZEL_BATCH_ENCODE, key, {{source, output}}, journal, ZEL_BATCH_RESUME, threads);
        EXPECT_EQ(again.summary.done, 1u);
        std::string plain(SIZE, '\0');
        std::memcpy(plain.data(), "head", 4);
        std::memcpy(plain.data() + SIZE - 4, "tail", 4);
        std::string expected(std::size_t(zel_encoded_size(SIZE)), '\0');
        std::size_t size = 0;
        ASSERT_EQ(zel_encode_buffer(key.data(), plain.data(), plain.size(), expected.data(), expected.size(), &size),
                  ZEL_OK);
        EXPECT_TRUE(read_file(output) == expected) << "the resumed output is not the encoding of the file as it is";
    }
}

TEST(Batch, JournalLinesKeepAnyNameAndTornLinesAreUnreadable) {
    JournalEntry entry;
    entry.done = true;
    // Holds a tab, a backslash and a newline, the characters that would break a line of
    // tab-separated fields if written as they are.
    entry.source = "a\tb\\c\nd";
    // Too large for 32 bits, and the time below is negative, so neither a narrow nor an unsigned
    // field would bring both back.
    entry.source_size = 12345678901ull;
    entry.source_modified_ns = -5;
    entry.output = "out\\\t";
    entry.output_size = 7;
    entry.reason = "";
    const std::string line = journal_line(entry);
    // An entry must fit on one line, so the newline in the source name has to be written some
    // other way. The returned line has no newline at its end either.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    JournalEntry back;
    ASSERT_EQ(parse_journal_line(line, &back), LineKind::entry);
    EXPECT_EQ(back.source, entry.source);
    EXPECT_EQ(back.output, entry.output);
    EXPECT_EQ(back.source_size, entry.source_size);
    EXPECT_EQ(back.source_modified_ns, entry.source_modified_ns);
    EXPECT_EQ(back.output_size, entry.output_size);
    // Every cut of the line short of the whole is refused (a torn line ends anywhere).
    for (std::size_t cut = 0; cut < line.size(); ++cut) {
        JournalEntry torn;
        EXPECT_EQ(parse_journal_line(std::string_view(line).substr(0, cut), &torn), LineKind::unreadable) << cut;
    }
    // A claim carries just the output name, and its tab must survive the round trip as in an
    // entry.
    ASSERT_EQ(parse_journal_line(claim_line("x\ty"), &back), LineKind::claim);
    EXPECT_EQ(back.output, "x\ty");
    // Covers an empty line, bare kinds without fields, a letter where a number belongs, a
    // backslash before a character that is no escape, and an unknown kind.
    for (const char* bad : {"", "done", "claim", "done\ta\tb\t1\to\t2\t", "done\ta\t1\t1\to\t2\tx\\q", "what\tx"})
        EXPECT_EQ(parse_journal_line(bad, &back), LineKind::unreadable) << bad;
}

TEST(Batch, KeyFitFromTheLastBlockSortsKeysAndCountsOneBytePaddingAsProbable) {
    const KeySetting key = key_of("0011223344556677");
    // Plain sizes with 1, 2 and 8 bytes of padding.
    for (const std::size_t plain_size : {7u, 6u, 40u}) {
        SCOPED_TRACE(plain_size);
        // Sizes 7 and 6 are padded up to 8, and 40 up to 48, since a whole number of blocks still
        // gets a full block of padding.
        const auto plain = test::random_bytes(plain_size, plain_size);
        std::string coded(std::size_t(zel_encoded_size(plain_size)), '\0');
        std::size_t size = 0;
        ASSERT_EQ(zel_encode_buffer(key.data(), plain.data(), plain_size, coded.data(), coded.size(), &size), ZEL_OK);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(coded.data());
        // Passes the start of the encoding, its last eight bytes and its total size; the body
        // between them is not handed over separately.
        const KeyFit right = key_fit_of(bytes, bytes + coded.size() - 8, coded.size(), key);
        EXPECT_EQ(right, plain_size % 8 == 7 ? KeyFit::probable : KeyFit::fits);
        int passed = 0;
        const int tries = 4000;
        for (int i = 0; i < tries; ++i) {
            const auto random = test::random_bytes(8, 1000 + std::uint64_t(i));
            KeySetting wrong;
            std::copy(random.begin(), random.end(), wrong.begin());
            // Counts any answer other than wrong, so a random key that seems merely probable is
            // counted as well.
            passed += key_fit_of(bytes, bytes + coded.size() - 8, coded.size(), wrong) != KeyFit::wrong;
        }
        // About 1 in 128 with one byte of padding (31 expected), none with more.
        if (plain_size % 8 == 7) {
            // 4000 / 128 is about 31 with a spread of some 6, so the bounds are wide enough not to
            // depend on the exact keys drawn.
            EXPECT_GT(passed, 10);
            EXPECT_LT(passed, 70);
        } else {
            EXPECT_EQ(passed, 0);
        }
        // Differs from the first call in the size alone: even the right key is no help when the
        // size does not agree with the data.
        EXPECT_EQ(key_fit_of(bytes, bytes + coded.size() - 8, coded.size() + 8, key), KeyFit::malformed);
    }
}

TEST(Batch, CheckKeyCallAndArgumentChecks) {
    TempDir dir;
    const KeySetting key = key_of("0011223344556677");
    for (const Known& k : known_files()) {
        if (k.key_hex != "0011223344556677") continue;
        write_file(dir / "f.zel", k.encoded);
        int fit = -1;
        ASSERT_EQ(zel_check_key((dir / "f.zel").c_str(), key.data(), &fit), ZEL_OK);
        // A plain size of 15 leaves 7 over, so one byte of padding and just a probable fit; 16
        // gets eight bytes and a sure one.
        EXPECT_EQ(fit, k.plain.size() % 8 == 7 ? ZEL_KEY_PROBABLE : ZEL_KEY_FITS) << k.plain.size();
    }
    int fit = -1;
    // Three bytes cannot hold even one block, so the file opens but is refused, unlike the missing
    // one after it.
    write_file(dir / "short", "abc");
    EXPECT_EQ(zel_check_key((dir / "short").c_str(), key.data(), &fit), ZEL_REFUSED);
    EXPECT_EQ(zel_check_key((dir / "none").c_str(), key.data(), &fit), ZEL_CANNOT_OPEN);
    EXPECT_EQ(zel_check_key(nullptr, key.data(), &fit), ZEL_REFUSED);
    zel_batch* batch = nullptr;
    EXPECT_EQ(zel_batch_new(9, key.data(), &batch), ZEL_REFUSED);
    EXPECT_EQ(zel_batch_new(ZEL_BATCH_ENCODE, nullptr, &batch), ZEL_REFUSED);
    ASSERT_EQ(zel_batch_new(ZEL_BATCH_ENCODE, key.data(), &batch), ZEL_OK);
    // The refused calls leave the batch usable: the same one is given a journal and a job below
    // and then run.
    EXPECT_EQ(zel_batch_set_flags(batch, 64), ZEL_REFUSED);
    EXPECT_EQ(zel_batch_add(batch, nullptr, "x"), ZEL_REFUSED);
    // A journal that cannot be opened stops the batch before anything.
    EXPECT_EQ(zel_batch_set_journal(batch, (dir / "short/journal").c_str()), ZEL_OK);
    // The journal path runs through "short", a regular file, so it can never be opened. Setting it
    // succeeds all the same, and the error comes from the run.
    EXPECT_EQ(zel_batch_add(batch, (dir / "short").c_str(), (dir / "o").c_str()), ZEL_OK);
    EXPECT_EQ(zel_batch_run(batch, nullptr), ZEL_CANNOT_OPEN);
    EXPECT_FALSE(read_file(dir / "o").has_value());
    zel_batch_free(batch);
    // Freeing null must be harmless, as with free().
    zel_batch_free(nullptr);
}

}  // namespace
}  // namespace zel
