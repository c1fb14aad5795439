// Reading /proc/<pid>/stat: the state, the parent and the start time.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/proc_stat.h"
#include "support/test_support.h"

#include <optional>
#include <string>
#include <vector>

namespace ksv {
namespace {

// The 17 fields between the parent and the start time, and what the kernel
// writes after the start time.
constexpr const char* kMiddle = "1 1 0 -1 4194560 100 0 0 0 2 1 0 0 20 0 1 0 ";
constexpr const char* kTail = " 5455872 600 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0";

// The fields are passed as text so that malformed numbers can be put in. The middle part ends with
// a blank and the tail begins with one, which keeps the start time a field of its own.
std::string stat_line(const std::string& comm, const std::string& state, const std::string& ppid,
                      const std::string& start) {
    return "4242 (" + comm + ") " + state + " " + ppid + " " + kMiddle + start + kTail + "\n";
}

TEST(ProcStat, FieldsAreCountedAfterTheLastParenthesis) {
    struct Case {
        const char* name;
        std::string line;
        std::optional<char> state;  // nullopt: nothing parsed
        // The two numbers fail separately: a parent of "p" is left empty while the start time
        // after it is still read as 3.
        std::optional<std::int64_t> ppid;
        std::optional<std::uint64_t> start_time;
    };
    // For the name "x) S 1 (y" the line begins "4242 (x) S 1 (y) D 3". Counting from the first
    // closing parenthesis would give state S and parent 1; counting from the last gives D and 3.
    for (const auto& c : std::vector<Case>{
             {"plain", stat_line("openvpn", "S", "1", "123456"), 'S', 1, 123456},
             {"zombie", stat_line("openvpn", "Z", "77", "9"), 'Z', 77, 9},
             {"blanks in the name", stat_line("a b  c", "R", "2", "5"), 'R', 2, 5},
             {"parentheses in the name", stat_line("x) S 1 (y", "D", "3", "6"), 'D', 3, 6},
             {"name is only ')'", stat_line(")", "S", "4", "7"), 'S', 4, 7},
             {"a name that forges fields", stat_line("z) Z 9 9 9 9", "S", "5", "8"), 'S', 5, 8},
             {"parent 0", stat_line("init", "S", "0", "1"), 'S', 0, 1},
             {"largest start time", stat_line("a", "S", "1", "18446744073709551615"), 'S', 1,
              18446744073709551615u},
             {"start time no number", stat_line("a", "S", "1", "12x"), 'S', 1, std::nullopt},
             {"start time negative", stat_line("a", "S", "1", "-3"), 'S', 1, std::nullopt},
             {"parent no number", stat_line("a", "S", "p", "3"), 'S', std::nullopt, 3},
             {"cut after the parent", "4242 (a) S 1", 'S', 1, std::nullopt},
             {"cut after the state", "4242 (a) Z\n", 'Z', std::nullopt, std::nullopt},
             {"nothing after the name", "4242 (a)", std::nullopt, std::nullopt, std::nullopt},
             {"blanks after the name", "4242 (a)  \n", std::nullopt, std::nullopt, std::nullopt},
             {"no name", "4242 a S 1", std::nullopt, std::nullopt, std::nullopt},
             {"empty", "", std::nullopt, std::nullopt, std::nullopt},
         }) {
        const auto st = parse_proc_stat(c.line);
        // This has to stop the test on a mismatch, because the expected state is dereferenced
        // below.
        ASSERT_EQ(st.has_value(), c.state.has_value()) << c.name;
        if (!st) {
            continue;
        }
        EXPECT_EQ(st->state, *c.state) << c.name;
        EXPECT_EQ(st->ppid, c.ppid) << c.name;
        EXPECT_EQ(st->start_time, c.start_time) << c.name;
    }
}

TEST(ProcStat, ReadsALiveProcessAndNothingForAMissingOne) {
    const auto self = read_proc_stat("/proc/self/stat");
    ASSERT_TRUE(self.has_value());
    // A process that reads its own entry is running at that moment.
    EXPECT_EQ(self->state, 'R');
    EXPECT_EQ(self->ppid, static_cast<std::int64_t>(::getppid()));
    ASSERT_TRUE(self->start_time.has_value());
    // The start time stays the same for the life of a process, so both paths must agree, even
    // though they are read at different moments.
    EXPECT_EQ(read_proc_stat("/proc/" + std::to_string(::getpid()) + "/stat")->start_time,
              self->start_time);

    test::TempDir dir;
    // Nothing exists at this path, so an unreadable file has to give an empty result, as
    // unparsable text does.
    EXPECT_FALSE(read_proc_stat(dir.file("4242/stat")).has_value());
    // The name holds parentheses again, so reading from a file is shown to follow the same rule as
    // parsing a string.
    test::write_file(dir.file("stat"), stat_line("fake (x)", "S", "1", "99"));
    const auto fake = read_proc_stat(dir.file("stat"));
    ASSERT_TRUE(fake.has_value());
    EXPECT_EQ(fake->start_time, 99u);
}

}  // namespace
}  // namespace ksv
