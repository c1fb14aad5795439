/*
 * Checks the settings store through the bytes it leaves on disk and the values it reads back,
 * along with the pieces under it: decoding of profile paths, the JSON writer, Base64, the file's
 * location and the Singleton base. The ConfigStore tests build a store over a path in a temporary
 * folder, where the file is either missing or written beforehand, change it through its setters,
 * and then look at the raw file, the same store or a second store on the same path. Paths go in as
 * plain text, lie in the file as Base64 and are decoded again on lookup. Defaults fill gaps when a
 * value is read, but are not added to a file that already exists.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "log/log.h"
#include "platform/platform.h"
#include "settings/classes.h"
#include "settings/config_mgr.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

// Compared with the whole file byte for byte, so the key order, the blank after each comma and
// colon, and the missing final newline are all part of the expected format.
const std::string kDefaultsLine =
    R"({"reconnect": true, "profile": {}, "disconnect": 0, "override_manual_dns": true, )"
    R"("show_notification": true, "show_connection_window": true, )"
    R"("profiles_reverse_sort_flag": false, "allow_legacy_https": true, )"
    R"("hide_sys_use_notif": false, "check_reachability": true})";

// GoogleTest builds a new fixture object for every test, so each one starts with its own folder
// and no settings file in it.
class ConfigStore : public ::testing::Test {
  protected:
    std::string conf() const { return dir.file(".KesProf.conf"); }
    std::string on_disk() const { return test::read_file(conf()); }
    // A store over a file holding exactly text.
    std::unique_ptr<ConfigManager> store_with(const std::string& text) {
        // The text has to be there before the store is built: a store that finds no file writes
        // the defaults to that path at once.
        test::write_file(conf(), text);
        return std::make_unique<ConfigManager>(conf());
    }
    std::unique_ptr<ConfigManager> store_with_profiles(
        std::initializer_list<std::pair<std::string, std::string>> profiles) {
        // Starts without a file, so the profiles join an otherwise default configuration. They are
        // added in the order given, and the rename tests rely on the list keeping that order.
        auto store = std::make_unique<ConfigManager>(conf());
        for (const auto& [name, path] : profiles) {
            // The setter takes the path first and the name second, the reverse of the pairs in the
            // list.
            store->set_prev_ovpn_file(path, name);
        }
        return store;
    }
    test::TempDir dir;
};

TEST_F(ConfigStore, NewFileHoldsExactlyTheTenDefaultsOnOneLine) {
    ConfigManager store(conf());
    EXPECT_EQ(on_disk(), kDefaultsLine);
    for (const auto& [key, value] : DEFAULT_DICT().items()) {
        EXPECT_EQ(store.get_configuration(key), value) << key;
    }
    // has_value() tells a "profile" object that is present but has no entries from a file with no
    // usable "profile" at all; a fresh file is the first kind.
    ASSERT_TRUE(store.get_profile_list().has_value());
    EXPECT_TRUE(store.get_profile_list()->empty());
    EXPECT_EQ(store.get_prev_profile_name(), "default");
    EXPECT_EQ(store.get_previous_ovpn_file(), "File doesn't exist");
}

// Missing keys are answered from the defaults at read time. The profile list is the exception:
// without the key it reads as absent, not as the default empty object.
TEST_F(ConfigStore, OlderFileGivesDefaultsForMissingKeysAndIsNotCompleted) {
    auto store = store_with(R"({"reconnect": false})");
    EXPECT_EQ(store->get_configuration("reconnect"), false);
    EXPECT_EQ(store->get_configuration("allow_legacy_https"), true);
    EXPECT_EQ(store->get_configuration("disconnect"), 0);
    EXPECT_FALSE(store->get_profile_list().has_value());
    // The reads above must not have triggered a save, so the file still holds its one key.
    EXPECT_EQ(on_disk(), R"({"reconnect": false})");
}

TEST_F(ConfigStore, UnknownKeysGoToTheEndAndUnknownReadsGiveNull) {
    auto store = store_with(R"({"reconnect": false, "disconnect": 2})");
    store->set_configuration("custom", "v");
    store->set_configuration("reconnect", true);  // keeps its place
    // Replacing a value leaves its key where it was, while a new key is appended: reconnect stays
    // first, disconnect keeps its 2 and custom comes last.
    EXPECT_EQ(on_disk(), R"({"reconnect": true, "disconnect": 2, "custom": "v"})");
    EXPECT_EQ(store->get_configuration("custom"), "v");
    EXPECT_TRUE(store->get_configuration("nothing-like-this").is_null());
}

// Nothing is converted: the text "1" does not become the number 1, and the number 0 does not
// become false. The one well-typed value, allow_legacy_https, differs from its default, which
// shows that a bad neighbour does not discard it.
TEST_F(ConfigStore, ValueOfTheWrongTypeReadsAsTheDefault) {
    auto store = store_with(
        R"({"reconnect": "yes", "disconnect": "1", "profile": [], "show_notification": 0, )"
        R"("allow_legacy_https": false, "check_reachability": null})");
    EXPECT_EQ(store->get_configuration("reconnect"), true);
    EXPECT_EQ(store->get_configuration("disconnect"), 0);
    EXPECT_EQ(store->get_configuration("show_notification"), true);
    EXPECT_EQ(store->get_configuration("allow_legacy_https"), false);
    EXPECT_EQ(store->get_configuration("check_reachability"), true);
    EXPECT_FALSE(store->get_profile_list().has_value());
    EXPECT_EQ(store->get_previous_ovpn_file(), "File doesn't exist");
}

TEST_F(ConfigStore, SingleProfileAnswersForAnyName) {
    auto store = store_with_profiles({{"Office", "/home/u/office.ovpn"}});
    EXPECT_EQ(store->get_prev_profile_name(), "Office");
    // With one profile stored, the lookup ignores the name asked for: "Home" is not in the list,
    // yet it gets the path of "Office".
    EXPECT_EQ(store->get_previous_ovpn_file("Home"), "/home/u/office.ovpn");
    EXPECT_EQ(store->get_previous_ovpn_file(), "/home/u/office.ovpn");
}

// From two profiles on there is no such fallback: a name that is not stored finds no file, and the
// previous profile name is "default" whether or not a profile of that name exists.
TEST_F(ConfigStore, TwoProfilesWithoutDefaultAnswerDefaultAndNoFile) {
    auto store = store_with_profiles({{"Office", "/o.ovpn"}, {"Home", "/h.ovpn"}});
    EXPECT_EQ(store->get_prev_profile_name(), "default");
    EXPECT_EQ(store->get_previous_ovpn_file(), "File doesn't exist");
    EXPECT_EQ(store->get_previous_ovpn_file("Home"), "/h.ovpn");
    // Saving without a name creates the entry that a lookup without a name finds, so the list now
    // has three profiles.
    store->set_prev_ovpn_file("/d.ovpn");
    EXPECT_EQ(store->get_previous_ovpn_file(), "/d.ovpn");
    EXPECT_EQ(store->get_prev_profile_name(), "default");
}

TEST_F(ConfigStore, ProfilesAreStoredAsBase64OfTheUtf8Path) {
    auto store = store_with_profiles({{"Office", "/home/u/office.ovpn"}});
    const auto profiles = store->get_profile_list();
    ASSERT_TRUE(profiles);
    // The profile list hands out the stored, encoded text; get_previous_ovpn_file() is the call
    // that decodes it.
    EXPECT_EQ((*profiles)["Office"], "L2hvbWUvdS9vZmZpY2Uub3Zwbg==");
    EXPECT_NE(on_disk().find(R"("profile": {"Office": "L2hvbWUvdS9vZmZpY2Uub3Zwbg=="})"),
              std::string::npos);
}

// The target keeps its slot and takes over the value: {A: /a, B: /b, C: /c} becomes {B: /a, C:
// /c}, and the old path of B is gone.
TEST_F(ConfigStore, RenameOntoAnExistingProfileMergesIntoItsPlace) {
    auto store = store_with_profiles({{"A", "/a"}, {"B", "/b"}, {"C", "/c"}});
    store->edit_prev_profile_name("A", "B");
    const auto profiles = *store->get_profile_list();
    // A fatal check, because std::next() further down would step past the end of a shorter list.
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles.begin().key(), "B");
    EXPECT_EQ(store->get_previous_ovpn_file("B"), "/a");
    EXPECT_EQ(std::next(profiles.begin()).key(), "C");
}

// A rename to a name that no other profile has takes the entry out and appends it: A, B becomes B,
// A, and renaming B to Z then gives A, Z. The profile's own name is treated the same way.
TEST_F(ConfigStore, RenameToItsOwnNameMovesTheProfileToTheEnd) {
    auto store = store_with_profiles({{"A", "/a"}, {"B", "/b"}});
    store->edit_prev_profile_name("A", "A");
    EXPECT_EQ(store->get_profile_list()->begin().key(), "B");
    store->edit_prev_profile_name("B", "Z");
    EXPECT_EQ(std::next(store->get_profile_list()->begin()).key(), "Z");
}

TEST_F(ConfigStore, DeletingAnUnknownNameRewritesRenamingOneDoesNot) {
    auto store = store_with_profiles({{"A", "/a"}});
    // Same content, other spacing: a rewrite shows as the canonical form.
    const std::string spaced = R"({"profile":{"A":"L2E="}})";
    // The file is replaced behind the store's back with text the writer would never produce, so
    // any later save shows up as a difference in spacing alone.
    test::write_file(conf(), spaced);
    store->edit_prev_profile_name("nobody", "x");
    EXPECT_EQ(on_disk(), spaced);
    store->delete_prev_profile("nobody");
    EXPECT_NE(on_disk(), spaced);
    store->delete_prev_profile("A");
    EXPECT_TRUE(store->get_profile_list()->empty());
}

// Differs from the test above in that there is no profile list at all: here even a delete does not
// save, and no "profile" key is added.
TEST_F(ConfigStore, OperationsOnAnEmptyListWriteNothing) {
    auto store = store_with(R"({"reconnect": true})");
    store->delete_prev_profile("A");
    store->edit_prev_profile_name("A", "B");
    EXPECT_EQ(on_disk(), R"({"reconnect": true})");
}

TEST_F(ConfigStore, NonAsciiNamesAndPathsAreEscapedAndReadBackUnchanged) {
    const std::string name = "B\xc3\xbcro \xf0\x9d\x84\x9e";         // "Büro 𝄞"
    const std::string path = "/home/j\xc3\xb6rg/\xe2\x82\xac.ovpn";  // "/home/jörg/€.ovpn"
    {
        auto store = store_with_profiles({{name, path}});
        const std::string text = on_disk();
        EXPECT_NE(text.find(R"("B\u00fcro \ud834\udd1e")"), std::string::npos) << text;
        // The loop variable is unsigned on purpose: where plain char is signed, a byte such as
        // 0xC3 would be negative and pass the comparison.
        for (unsigned char c : text) {
            ASSERT_LT(c, 0x80) << "file must be pure ASCII";
        }
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
    // A second store has seen none of the calls above, so what it returns can only come from the
    // file.
    ConfigManager reread(conf());
    EXPECT_EQ(reread.get_prev_profile_name(), name);
    EXPECT_EQ(reread.get_previous_ovpn_file(name), path);
}

TEST_F(ConfigStore, InvalidProfileEntriesReadAsAbsent) {
    // The entries are raw JSON, quotes included, so that 17 and null reach the store as a number
    // and a null and not as text.
    const char* entries[] = {R"("not base64!")", R"("L2E")", R"("//8=")", "17", "null",
                             R"("L2E=L2E=")"};
    for (const char* value : entries) {
        SCOPED_TRACE(value);
        auto store = store_with(std::string(R"({"profile": {"P": )") + value + "}}");
        // P is the single profile here, so the fallback to a lone entry must also end in "no file"
        // when its value cannot be decoded.
        EXPECT_EQ(store->get_previous_ovpn_file("P"), "File doesn't exist");
    }
}

// Decoding can fail at three stages, each with its own message: the JSON type, the Base64 form,
// then the UTF-8 check on the decoded bytes. In the Latin-1 row 0xE9 announces a longer sequence
// but "t" follows; in the overlong row 0xC0 0xAF spells "/" in two bytes, which UTF-8 forbids.
TEST(StoredProfilePath, DecodesBase64OfUtf8AndTellsWhyNot) {
    struct Case {
        const char* name;
        ordered_json value;
        std::optional<std::string> path;
        std::string problem;
    };
    for (const auto& c : std::vector<Case>{
             {"a path", "L2EvYi5vdnBu", "/a/b.ovpn", ""},
             {"a non-ASCII path", base64_encode("/tmp/\xc3\xa9t\xc3\xa9.ovpn"),
              "/tmp/\xc3\xa9t\xc3\xa9.ovpn", ""},
             {"empty", "", "", ""},
             {"a number", 17, std::nullopt, "the value is not a text"},
             {"null", nullptr, std::nullopt, "the value is not a text"},
             {"an object", ordered_json::object(), std::nullopt, "the value is not a text"},
             {"not Base64", "not base64!", std::nullopt, "the value is not Base64"},
             {"unpadded", "L2E", std::nullopt, "the value is not Base64"},
             {"data after padding", "L2E=L2E=", std::nullopt, "the value is not Base64"},
             {"Latin-1 bytes", base64_encode("/tmp/\xe9t\xe9.ovpn"), std::nullopt,
              "the path is not UTF-8"},
             {"an overlong '/'", base64_encode("\xc0\xaf/etc"), std::nullopt,
              "the path is not UTF-8"},
         }) {
        // Declared inside the loop so that it starts out empty for each row; a successful decode
        // has to leave it that way.
        std::string problem;
        EXPECT_EQ(decode_profile_path(c.value, &problem), c.path) << c.name;
        EXPECT_EQ(problem, c.problem) << c.name;
        // The problem argument is optional, and leaving it out must not change the result.
        EXPECT_EQ(decode_profile_path(c.value), c.path) << c.name;
    }
}

// A file that cannot be used reads as defaults and stays in place until something is saved. At
// that point its exact bytes go to the .bad file, and the new file gets the changed key alone, not
// the full set of defaults.
TEST_F(ConfigStore, UndecodableFileIsKeptAsideBeforeTheFirstRewrite) {
    struct Case {
        const char* name;
        std::string text;
    };
    // Several rows are well-formed JSON, so parsing without an error is not enough: the top level
    // must be an object. The last row nests arrays 100000 deep, which would cost code that walks
    // it recursively as many stack frames.
    const Case cases[] = {
        {"not JSON", "this is not json"},
        {"truncated", R"({"reconnect": false, "profile": {"A": "L2E=")"},
        {"not an object", R"([1, 2, 3])"},
        {"a bare number", "42"},
        {"empty", ""},
        {"not UTF-8", "{\"profile\": {\"\xff\xfe\": \"L2E=\"}}"},
        {"nested too deeply", std::string(100000, '[') + std::string(100000, ']')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the copy kept by the previous row, so that the comparison below cannot be met by
        // an older file.
        fs::remove(dir.file(".KesProf.conf.bad"));
        auto store = store_with(c.text);
        EXPECT_EQ(store->get_configuration("reconnect"), true);
        EXPECT_FALSE(store->get_profile_list().has_value());
        EXPECT_EQ(store->get_prev_profile_name(), "default");
        EXPECT_EQ(on_disk(), c.text);  // untouched until the first change

        store->set_configuration("reconnect", false);
        EXPECT_EQ(test::read_file(dir.file(".KesProf.conf.bad")), c.text);
        EXPECT_EQ(on_disk(), R"({"reconnect": false})");
    }
}

TEST_F(ConfigStore, HugeFileIsRefusedWithoutBeingParsed) {
    // The text is a valid JSON object, nine bytes longer than the limit, which leaves its size as
    // the only ground for refusing it.
    std::string big = R"({"x": ")" + std::string(MAX_SETTINGS_FILE_BYTES, 'a') + R"("})";
    auto store = store_with(big);
    EXPECT_FALSE(store->get_profile_list().has_value());
    store->set_prev_ovpn_file("/a", "A");
    EXPECT_EQ(fs::file_size(dir.file(".KesProf.conf.bad")), big.size());
    EXPECT_EQ(store->get_previous_ovpn_file("A"), "/a");
}

TEST_F(ConfigStore, SavingLeavesNoTemporaryFilesBehind) {
    auto store = store_with_profiles({{"A", "/a"}, {"B", "/b"}});
    store->set_configuration("reconnect", false);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        names.push_back(e.path().filename().string());
    }
    // Several saves have run by now, and the folder must hold the settings file and nothing else.
    // With one expected name, the unspecified order of directory_iterator does not matter.
    EXPECT_EQ(names, std::vector<std::string>{".KesProf.conf"});
}

// The parent folder does not exist, so every save fails. The setters do not throw; the failure is
// reported by last_save_ok(), the values go on being served from memory, and the folder is not
// created.
TEST_F(ConfigStore, UnwritableLocationKeepsValuesInMemory) {
    const std::string path = dir.file("no-such-folder/.KesProf.conf");
    ConfigManager store(path);
    EXPECT_EQ(store.get_configuration("reconnect"), true);
    store.set_configuration("reconnect", false);
    store.set_prev_ovpn_file("/p.ovpn", "P");
    EXPECT_FALSE(store.last_save_ok());
    EXPECT_EQ(store.get_configuration("reconnect"), false);
    EXPECT_EQ(store.get_previous_ovpn_file("P"), "/p.ovpn");
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ConfigStore, ReadersNeverSeeAHalfChangedMapping) {
    auto store = store_with_profiles({{"seed", "/seed"}});
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            // The local copy keeps the list alive while it is walked, whatever the writing thread
            // does meanwhile.
            const auto profiles = store->get_profile_list();
            // A failed ASSERT here returns from the lambda only, so the thread ends early and the
            // join below still works.
            ASSERT_TRUE(profiles.has_value());
            for (const auto& [name, value] : profiles->items()) {
                ASSERT_TRUE(value.is_string()) << name;
            }
            (void)store->get_configuration("reconnect");
        }
    });
    for (int i = 0; i < 100; ++i) {
        // The names repeat from P0 to P6 while the path changes on every pass, so entries are both
        // added and replaced under the reader.
        store->set_prev_ovpn_file("/p" + std::to_string(i), "P" + std::to_string(i % 7));
        store->set_configuration("reconnect", i % 2 == 0);
    }
    // Has to be set before the join, since the reader loops until it sees the flag.
    stop = true;
    reader.join();
    ConfigManager reread(conf());
    // Seven names from i % 7 and the seed make eight.
    EXPECT_EQ(reread.get_profile_list()->size(), 8u);
}

TEST(ConfigLocation, FollowsThePlatform) {
    test::ScopedEnv home("HOME", "/home/u");
    // Both variables are set for all three systems, so the result depends on the system name
    // alone. Windows also drops the leading dot from the file name.
    test::ScopedEnv appdata("APPDATA", "C:\\Users\\u\\AppData\\Roaming");
    {
        platform::ScopedSystemName p("Linux");
        EXPECT_EQ(get_conf_file(), "/home/u/.KesProf.conf");
    }
    {
        platform::ScopedSystemName p("Darwin");
        EXPECT_EQ(get_conf_file(), "/home/u/.KesProf.conf");
    }
    platform::ScopedSystemName p("Windows");
    EXPECT_EQ(get_conf_dir(), "C:\\Users\\u\\AppData\\Roaming");
    EXPECT_EQ(get_conf_file(), "C:\\Users\\u\\AppData\\Roaming\\KesProf.conf");
}

TEST(SettingsJson, MatchesTheFileFormat) {
    ordered_json v = ordered_json::object();
    v["z"] = ordered_json::array({1, "a\"b\\c\n\t\x01\x7f", nullptr, false});
    v["a"] = 2.5;
    v["\xc3\xa9"] = ordered_json::object();
    // Keys come out in the order of insertion, not sorted. The expected text is a raw string, so
    // its \n is a backslash and an "n"; DEL (0x7F) is escaped too, like the control characters
    // below 0x20.
    EXPECT_EQ(dump_settings_json(v),
              R"({"z": [1, "a\"b\\c\n\t\u0001\u007f", null, false], "a": 2.5, "\u00e9": {}})");
}

TEST(Base64, RoundTripsAndRejectsMalformedText) {
    // Lengths from zero to six cover every remainder modulo three, and so each amount of padding.
    // The last sample needs its explicit length because its first byte is NUL, which would
    // otherwise end the string.
    const std::string samples[] = {"",     "f",     "fo",     "foo",
                                   "foob", "fooba", "foobar", std::string("\x00\xff\x10", 3)};
    for (const auto& s : samples) {
        EXPECT_EQ(base64_decode(base64_encode(s)), s);
    }
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    // In turn: length not a multiple of four, data after "=", too much padding, a trailing
    // newline, the URL-style "-", padding alone, and two encoded texts joined together.
    for (const char* bad : {"Zm9", "Zm=v", "Z===", "Zm9v\n", "Zm-v", "====", "Zg==Zg=="}) {
        EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
    }
}

struct Counted : Singleton<Counted> {
    int value;

  private:
    // The constructor is private, so that objects come from instance() alone; the base needs this
    // friendship to call it.
    friend class Singleton<Counted>;
    explicit Counted(int v) : value(v) {}
};

TEST(SingletonRule, LaterConstructionsReturnTheFirstObject) {
    EXPECT_EQ(Counted::instance(1).value, 1);
    // Later arguments are ignored, and what one user changes the next sees.
    EXPECT_EQ(Counted::instance(2).value, 1);
    // instance() yields the shared object itself and not a copy, otherwise the 7 would be lost
    // before the next call.
    Counted::instance(3).value = 7;
    EXPECT_EQ(Counted::instance(4).value, 7);
}

// ---- the user name remembered per profile -----------------------------------------------

TEST_F(ConfigStore, UserNameIsKeptBesideTheProfilesAndFollowsRenameAndDelete) {
    auto store = store_with_profiles({{"Office", "/p/office.ovpn"}, {"Home", "/p/home.ovpn"}});
    EXPECT_EQ(store->get_profile_user("Office"), "");
    store->set_profile_user("Office", "alice");
    store->set_profile_user("Home", "bob");
    // Beside the profile list, which keeps its string values for older clients.
    const auto file = nlohmann::ordered_json::parse(on_disk());
    // The path must stay a plain string; turning the entry into an object with path and user name
    // would change what a reader of the "profile" key finds.
    EXPECT_TRUE(file["profile"]["Office"].is_string());
    EXPECT_EQ(file[PROFILE_USER_KEY]["Office"], "alice");
    // Read back by a new store.
    EXPECT_EQ(ConfigManager(conf()).get_profile_user("Home"), "bob");

    // The user name has to move along with the profile, leaving nothing under the old name that a
    // later "Office" could pick up.
    store->edit_prev_profile_name("Office", "Work");
    EXPECT_EQ(store->get_profile_user("Work"), "alice");
    EXPECT_EQ(store->get_profile_user("Office"), "");
    store->delete_prev_profile("Home");
    EXPECT_EQ(store->get_profile_user("Home"), "");
    EXPECT_EQ(ConfigManager(conf()).get_profile_user("Work"), "alice");
    // One entry is left, that of "Work": the rename removed the key "Office" and the delete
    // removed "Home".
    EXPECT_EQ(nlohmann::ordered_json::parse(on_disk())[PROFILE_USER_KEY].size(), 1u);
}

TEST_F(ConfigStore, RenamingOntoAnotherProfileTakesTheRenamedOnesUserName) {
    auto store = store_with_profiles({{"A", "/p/a.ovpn"}, {"B", "/p/b.ovpn"}, {"C", "/p/c.ovpn"}});
    store->set_profile_user("A", "alice");
    store->set_profile_user("B", "bob");
    store->edit_prev_profile_name("A", "B");
    EXPECT_EQ(store->get_profile_user("B"), "alice");
    // A profile without a user name takes none: the old one was the other profile's.
    store->set_profile_user("B", "bob");
    // C has no user name, so the merge must clear the one stored for B; otherwise C's path would
    // be paired with bob.
    store->edit_prev_profile_name("C", "B");
    EXPECT_EQ(store->get_profile_user("B"), "");
}

TEST_F(ConfigStore, OlderFileWithoutUserNamesLoadsAndAnEmptyNameDropsTheEntry) {
    auto store = store_with(R"({"reconnect": false, "profile": {"Office": "L3Avby5vdnBu"}})");
    EXPECT_EQ(store->get_profile_user("Office"), "");
    EXPECT_FALSE(store->get_configuration("reconnect").get<bool>());
    store->set_profile_user("Office", "alice");
    store->set_profile_user("Office", "");
    EXPECT_EQ(store->get_profile_user("Office"), "");
    // A missing key would read as null here, and empty() is true of null as well, so this accepts
    // an object without entries as well as no key at all.
    EXPECT_TRUE(nlohmann::ordered_json::parse(on_disk())[PROFILE_USER_KEY].empty());
    // A value of another type (a hand-edited file) reads as none.
    auto odd = store_with(R"({"profile": {"Office": "L3Avby5vdnBu"}, "profile_user": [1]})");
    EXPECT_EQ(odd->get_profile_user("Office"), "");
    // Writing replaces the unusable array with a proper object instead of failing on it.
    odd->set_profile_user("Office", "carol");
    EXPECT_EQ(odd->get_profile_user("Office"), "carol");
}

}  // namespace
}  // namespace ksv
