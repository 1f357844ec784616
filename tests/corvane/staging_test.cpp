// Staging the payload: the directory's name, layout, bytes and security, and every failure, after
// which nothing is left in ProgramData.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "corvane/core/staging.h"
#include "setup_machine.h"

namespace ostrelle::corvane {
namespace {

using testing::SetupMachine;
using testing::SimSetupFaults;
namespace errors = platform::sim::errors;

// Gives each test its own machine, process and seams, so no directory or armed failure carries
// over. The member order matters: seams_ is made from machine_ and process_, which must already be
// constructed, and it is destroyed before them.
class Staging : public ::testing::Test {
protected:
    Staging() : seams_(machine_.setup().seams_for(process_)) {}
    tl::expected<StagedPayload, StagingError> stage() {
        return stage_driver_payload(seams_->staging(), corvane::sim::linux_payload());
    }
    std::filesystem::path program_data() { return machine_.host(u"C:\\ProgramData"); }
    // The simulated identifiers count up from 1, so this is the name the first staging on a new
    // machine gets. A test that has already staged once can't expect it again.
    std::string first_directory() { return "C:\\ProgramData\\OstrelleCorvane-00000000000000000000000000000001"; }

    SetupMachine machine_;
    setup::sim::SimProcess process_;
    std::unique_ptr<setup::sim::SimProcessSeams> seams_;
};

TEST_F(Staging, WritesTheSixFilesIntoAnAdministratorOnlyDirectory) {
    auto staged = stage();
    ASSERT_TRUE(staged) << staged.error().text();
    const StagedPaths& paths = staged->paths();
    EXPECT_EQ(setup::narrow(paths.staging_directory), first_directory());
    EXPECT_EQ(setup::narrow(paths.manager_path), first_directory() + "\\vantrel\\x64\\vantrel.exe");
    EXPECT_EQ(setup::narrow(paths.inf_path), first_directory() + "\\driver\\ostrelle_353e0825.inf");
    const auto root = machine_.host(paths.staging_directory);
    // The files are read back through the host's file system, not through the staging seams, so
    // the check doesn't depend on the code under test. Binary mode keeps the bytes from being
    // translated.
    for (const PayloadEntry& entry : corvane::sim::linux_payload()) {
        std::ifstream in(root / std::string(entry.relative_path), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(entry.content.data()), entry.content.size()))
            << entry.relative_path;
    }
    std::vector<std::string> found;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        found.push_back(item.path().lexically_relative(root).generic_string());
    }
    // Directory iteration has no fixed order, so the list is sorted before the comparison. The
    // expected list is complete, with six directories and six files, so a stray extra file fails
    // the test as well.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"driver", "driver/ostrelle_353e0825.cat", "driver/ostrelle_353e0825.inf",
                                               "driver/x64", "driver/x64/ostrelle_353e0825.sys", "driver/x86",
                                               "driver/x86/ostrelle_353e0825.sys", "vantrel", "vantrel/x64",
                                               "vantrel/x64/vantrel.exe", "vantrel/x86", "vantrel/x86/vantrel.exe"}));
    // The directory carries the protected two-entry DACL; everything inside inherits it.
    const auto security = machine_.machine().session().with([](auto& data) { return data.security; });
    // Owner and group are the administrators. P blocks entries inherited from ProgramData, and the
    // two entries give full access to SYSTEM and to administrators, with OICI passing them on to
    // files and subdirectories.
    EXPECT_EQ(security.at(root.string()).sddl, u"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_FALSE(security.at(root.string()).inherited);
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        // at() throws for a path without a security record, so an item created with no record
        // fails here too instead of being skipped.
        EXPECT_TRUE(security.at(item.path().string()).inherited) << item.path();
    }
    staged->remove();
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST_F(Staging, TriesANewNameWhenOneExistsAndGivesUpAfterThree) {
    // Takes the first name in advance: staging draws 1, finds it there, and goes on with 2.
    std::filesystem::create_directories(program_data() / "OstrelleCorvane-00000000000000000000000000000001");
    auto staged = stage();
    ASSERT_TRUE(staged);
    EXPECT_TRUE(setup::narrow(staged->paths().staging_directory).ends_with("00000000000000000000000000000002"));
    staged->remove();
    // The first staging used up 1 and 2, so the next draws are 3, 4 and 5. With those three taken,
    // the second staging runs out of attempts. One more free name within reach would let it
    // succeed, so the loop bounds follow the attempt limit. The number must stay a single digit
    // for the name to keep its length.
    for (int n = 3; n <= 5; ++n) {
        std::filesystem::create_directories(program_data() / ("OstrelleCorvane-0000000000000000000000000000000" + std::to_string(n)));
    }
    auto failed = stage();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "could not allocate a unique secure staging directory");
}

// One way for staging to fail. arm receives the staging directory because the failures of single
// files are keyed by their full path, which the table can't know by itself.
struct FaultCase {
    std::string name;
    std::function<void(platform::sim::Faults&, const std::string& directory)> arm;
    std::string text;  // the error's text, "<dir>" standing for the staging directory
};

TEST_F(Staging, EveryFailureLeavesNothingBehind) {
    // The rows follow the order of the work: finding ProgramData, naming, securing and creating
    // the directory, then writing, flushing and reading back the files. The wording of a code
    // depends on the step. Access denied is 5 in both places, but creating the staging directory
    // reports it as 0x80070005 and creating a file as "os error 5". The paths mix separators
    // because the payload's relative path, with its forward slashes, is appended unchanged after a
    // backslash. The last two rows use the fault's value to choose between an altered byte and an
    // altered length.
    const std::vector<FaultCase> cases = {
        {"program data", [](auto& f, auto&) { f.fail_next(SimSetupFaults::kProgramData, 0x80070002); },
         "failed to resolve the system ProgramData directory: The system cannot find the file specified. (0x80070002)"},
        {"guid", [](auto& f, auto&) { f.fail_next(SimSetupFaults::kNewGuid, 0x8007000E); },
         "failed to generate a secure staging directory name: Not enough memory resources are available to complete this operation. (0x8007000E)"},
        {"descriptor", [](auto& f, auto&) { f.fail_next(SimSetupFaults::kSecurityDescriptor, errors::kNotEnoughMemory); },
         "failed to create the staging directory security descriptor: Not enough memory resources are available to process this command. (0x80070008)"},
        {"directory", [](auto& f, auto&) { f.fail_next(SimSetupFaults::kCreateDirectory, errors::kAccessDenied); },
         "failed to create administrator-only staging directory <dir>: Access is denied. (0x80070005)"},
        {"file's directory", [](auto& f, auto& d) { f.fail_next(SimSetupFaults::kCreateDirectories.on(d + "\\driver/x64"), errors::kDiskFull); },
         "failed to write staged payload file <dir>\\driver/x64: There is not enough space on the disk. (os error 112)"},
        {"create", [](auto& f, auto& d) { f.fail_next(SimSetupFaults::kCreateNew.on(d + "\\driver/ostrelle_353e0825.cat"), errors::kAccessDenied); },
         "failed to write staged payload file <dir>\\driver/ostrelle_353e0825.cat: Access is denied. (os error 5)"},
        {"write", [](auto& f, auto& d) { f.fail_next(SimSetupFaults::kWriteFile.on(d + "\\vantrel/x86/vantrel.exe"), errors::kDiskFull); },
         "failed to write staged payload file <dir>\\vantrel/x86/vantrel.exe: There is not enough space on the disk. (os error 112)"},
        {"write of nothing", [](auto& f, auto& d) { f.fail_next(SimSetupFaults::kWriteAcceptsNothing.on(d + "\\driver/ostrelle_353e0825.inf"), 1); },
         "failed to write staged payload file <dir>\\driver/ostrelle_353e0825.inf: failed to write whole buffer"},
        {"flush", [](auto& f, auto& d) { f.fail_next(SimSetupFaults::kFlushFile.on(d + "\\driver/x86/ostrelle_353e0825.sys"), errors::kWriteFault); },
         "failed to write staged payload file <dir>\\driver/x86/ostrelle_353e0825.sys: The system cannot write to the specified device. (os error 29)"},
        {"read back", [](auto& f, auto& d) { f.fail_next(SimSetupFaults::kReadBack.on(d + "\\vantrel/x64/vantrel.exe"), errors::kSharingViolation); },
         "failed to read staged payload file <dir>\\vantrel/x64/vantrel.exe: The process cannot access the file because it is being used by another process. (os error 32)"},
        {"byte differs", [](auto& f, auto& d) { f.fail_next(SimSetupFaults::kReadBackAltered.on(d + "\\driver/x64/ostrelle_353e0825.sys"), 1); },
         "staged payload verification failed for <dir>\\driver/x64/ostrelle_353e0825.sys"},
        {"length differs", [](auto& f, auto& d) { f.fail_next(SimSetupFaults::kReadBackAltered.on(d + "\\driver/ostrelle_353e0825.inf"), 2); },
         "staged payload verification failed for <dir>\\driver/ostrelle_353e0825.inf"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine for each row restarts the names at 1, which keeps first_directory() right,
        // and drops the failure armed by the row before. The fixture's own machine isn't used
        // here.
        SetupMachine machine;
        setup::sim::SimProcess process;
        auto seams = machine.setup().seams_for(process);
        const std::string directory = first_directory();
        c.arm(machine.faults(), directory);
        auto staged = stage_driver_payload(seams->staging(), corvane::sim::linux_payload());
        ASSERT_FALSE(staged);
        std::string text = c.text;
        // The number 5 is the length of the marker being replaced. Rows that fail before a
        // directory is involved have no marker, and their text is compared as it stands.
        if (auto at = text.find("<dir>"); at != std::string::npos) text.replace(at, 5, directory);
        EXPECT_EQ(staged.error().text(), text);
        // The late rows fail when several files are already written, so this also shows that a
        // half-filled directory is cleared.
        EXPECT_FALSE(machine.staging_left());
    }
}

TEST_F(Staging, AMissingManagerForThisArchitectureStopsBeforeAnythingIsMade) {
    // The payload carries the manager for x64 and x86, so asking for arm64 finds none. The
    // architecture is passed explicitly here, while the other tests rely on the default.
    auto staged = stage_driver_payload(seams_->staging(), corvane::sim::linux_payload(), "arm64");
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), "the embedded driver payload does not support architecture arm64");
    EXPECT_FALSE(machine_.staging_left());
}

TEST_F(Staging, RemovalNeverFollowsLinksAndClearsReadOnlyFiles) {
    auto staged = stage();
    ASSERT_TRUE(staged);
    const auto root = machine_.host(staged->paths().staging_directory);
    const auto outside = machine_.host(u"C:\\Users\\user\\keep.txt");
    std::ofstream(outside) << "kept";
    // Two kinds of link point out of the tree: one to a file, one to the directory holding that
    // file. Removal must delete the links themselves. If it went into the directory link it would
    // delete keep.txt, so the single check on that file covers both.
    std::filesystem::create_symlink(outside, root / "driver" / "link.txt");
    std::filesystem::create_directory_symlink(outside.parent_path(), root / "vantrel" / "users");
    // The read-only mark lives in the simulated session under the file's host path, so the key
    // must be spelled exactly as the host path is.
    machine_.machine().session().with([&](auto& data) { data.read_only.insert((root / "driver" / "ostrelle_353e0825.inf").string()); });
    staged->remove();
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST_F(Staging, CreateNewDoesNotWriteThroughALinkInTheWay) {
    // A link planted where a payload file goes makes the file's creation fail.
    const auto root = program_data() / "OstrelleCorvane-00000000000000000000000000000001";
    const auto outside = machine_.host(u"C:\\Users\\user\\target.txt");
    std::ofstream(outside) << "untouched";
    // The directory is made by hand, without stage(), so that the link can be planted before a
    // file is created at that path.
    auto probe = seams_->staging().create_directories(setup::widen(first_directory()));
    ASSERT_TRUE(probe);
    std::filesystem::create_symlink(outside, root / "planted.txt");
    auto created = seams_->staging().create_new(setup::widen(first_directory() + "\\planted.txt"));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code, 80u);
    // The target's content is read, not just its existence, because an open that followed the link
    // and truncated the file would still leave it in place.
    std::ifstream in(outside);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "untouched");
}

TEST_F(Staging, AFailedRemovalChangesNothingInTheReport) {
    machine_.set_user_elevated(true);
    // The failure is permanent, so a repeated attempt at removal can't hide it. The run must still
    // exit with 0 and print nothing on the error stream.
    machine_.faults().fail_always(SimSetupFaults::kRemoveTree, 5);
    const auto run = machine_.corvane({"install", "--quiet"});
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_TRUE(run.err.empty());
    // Shows that the removal really failed; without this the test would also pass if the armed
    // failure had never been reached.
    EXPECT_TRUE(machine_.staging_left());
}

}  // namespace
}  // namespace ostrelle::corvane
