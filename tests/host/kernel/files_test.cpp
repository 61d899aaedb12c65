// Files: drive mapping, opens and their failures (links out, non-files), sharing, reads, "..".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "host/kernel/host_kernel.h"
#include "tests/support/verifier_expect.h"

using test_support::ExpectVerifierFailure;
namespace fs = std::filesystem;

namespace {

// Builds a small tree per test: Cam becomes drive D, while Other and secret.txt lie beside it as
// targets that no path on the drive may reach.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folders; leftovers under the same name are removed first.
        root_ = fs::path(::testing::TempDir()) / ("files_test_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "Cam" / "RazAzi");
        fs::create_directories(root_ / "Other");
        // 12 bytes: "BM" and ten digits, so the position of a read can be told from what it
        // returns.
        std::ofstream(root_ / "Cam" / "RazAzi" / "pelquin.bmp", std::ios::binary) << "BM0123456789";
        std::ofstream(root_ / "secret.txt") << "outside the drive";
        // Mapped with a small letter while most names below use D, so the letter's case must not
        // matter. Each test maps the drive anew and may therefore unmap it.
        host::MapDrive('d', root_ / "Cam");
    }
    void TearDown() override { fs::remove_all(root_); }

    // The synchronous option needs SYNCHRONIZE access and gives the handle a current position, on
    // which Read depends. With the default ShareAccess of 0 the opener shares the file with
    // nobody.
    static NTSTATUS Open(const WCHAR* Path, HANDLE* Handle, ULONG ShareAccess = 0) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, Path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                                   nullptr, nullptr);
        IO_STATUS_BLOCK status;
        return ZwCreateFile(Handle, GENERIC_READ | SYNCHRONIZE, &attributes, &status, nullptr, 0,
                            ShareAccess, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    }

    static NTSTATUS Read(HANDLE Handle, void* Buffer, ULONG Length, ULONG_PTR& Got) {
        IO_STATUS_BLOCK status;
        // An arbitrary preset, so that a count of 0 after a failed read proves the call wrote it.
        status.Information = 12345;
        // No byte offset is passed, so the read starts where the previous one on this handle
        // ended.
        const NTSTATUS result = ZwReadFile(Handle, nullptr, nullptr, nullptr, &status, Buffer,
                                           Length, nullptr, nullptr);
        Got = status.Information;
        return result;
    }

    fs::path root_;
};

TEST_F(FilesTest, ReadsSequentiallyFromTheCurrentPositionUntilTheEnd) {
    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\DosDevices\\D:\\RazAzi\\pelquin.bmp", &file), STATUS_SUCCESS);
    char buffer[16] = {};
    ULONG_PTR got = 0;
    EXPECT_EQ(Read(file, buffer, 2, got), STATUS_SUCCESS);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(std::string(buffer, 2), "BM");
    EXPECT_EQ(Read(file, buffer, 4, got), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    // 2 + 4 of the 12 bytes are consumed, so a request for 16 gets the remaining 6 and still
    // succeeds.
    EXPECT_EQ(Read(file, buffer, 16, got), STATUS_SUCCESS);
    EXPECT_EQ(got, 6u) << "a short read reports the bytes read";
    EXPECT_EQ(std::string(buffer, 6), "456789");
    // With nothing left the status changes to end of file; a caller's loop can stop on that
    // instead of on a short count.
    EXPECT_EQ(Read(file, buffer, 16, got), STATUS_END_OF_FILE);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
}

TEST_F(FilesTest, NamesAreCaseInsensitiveAndDotsResolveWithinTheDrive) {
    // Dots are resolved in the name itself, before the disk is consulted: the folder Nowhere does
    // not exist, yet going into it and back out works. A doubled separator counts as one.
    const WCHAR* names[] = {
        u"\\DosDevices\\d:\\razazi\\PELQUIN.BMP", u"\\??\\D:\\RazAzi\\.\\pelquin.bmp",
        u"\\DosDevices\\D:\\Nowhere\\..\\RazAzi\\\\pelquin.bmp",
        u"\\DosDevices\\D:\\..\\..\\..\\RazAzi\\pelquin.bmp",  // the root cannot be climbed above
    };
    for (const WCHAR* name : names) {
        HANDLE file = nullptr;
        EXPECT_EQ(Open(name, &file), STATUS_SUCCESS);
        if (file) ZwClose(file);
    }
}

TEST_F(FilesTest, OpenFailuresGiveThePlatformsStatus) {
    // Pairs a name with the status its open must give.
    struct Case {
        const WCHAR* Name;
        NTSTATUS Status;
    };
    // A missing last part gives "name not found"; a missing folder, or a file used as one, gives
    // "path not found"; malformed names are refused as invalid. The ".." before secret.txt stops
    // at the drive's root, so the name looked up is D:\secret.txt, which does not exist inside
    // Cam.
    const Case cases[] = {
        {u"\\DosDevices\\D:\\RazAzi\\missing.bmp", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\DosDevices\\D:\\NoFolder\\pelquin.bmp", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\DosDevices\\D:\\RazAzi\\pelquin.bmp\\x", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\DosDevices\\Q:\\RazAzi\\pelquin.bmp",
         STATUS_OBJECT_PATH_NOT_FOUND},  // drive not mapped
        {u"\\Device\\Harddisk0\\pelquin.bmp", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\DosDevices\\D:\\..\\secret.txt", STATUS_OBJECT_NAME_NOT_FOUND},  // not above the drive
        {u"\\DosDevices\\D:\\RazAzi/../../secret.txt",
         STATUS_OBJECT_NAME_INVALID},  // no host separators
        {u"\\DosDevices\\D:\\RazAzi\\pel*.bmp", STATUS_OBJECT_NAME_INVALID},
        {u"\\DosDevices\\DD:\\x", STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& c : cases) {
        HANDLE file = nullptr;
        // The name is converted to a narrow string so that a failure message shows which case it
        // was.
        EXPECT_EQ(Open(c.Name, &file), c.Status) << fs::path(std::u16string(c.Name)).string();
    }
    // A failed open must not leave a handle behind.
    EXPECT_EQ(host::OpenHandleCount(), 0u);
}

TEST_F(FilesTest, OpenWithoutSharingExcludesASecondOpen) {
    HANDLE first = nullptr;
    HANDLE second = nullptr;
    ASSERT_EQ(Open(u"\\DosDevices\\D:\\RazAzi\\pelquin.bmp", &first, 0), STATUS_SUCCESS);
    // Willingness to share does not help the second opener while the first shares nothing. The
    // different spelling of the folder still leads to the same file, so sharing is tracked by file
    // and not by the text of the name.
    EXPECT_EQ(Open(u"\\DosDevices\\D:\\RAZAZI\\pelquin.bmp", &second, FILE_SHARE_READ),
              STATUS_SHARING_VIOLATION);
    // The exclusion lasts as long as the handle, so the file can be opened again with sharing.
    ZwClose(first);
    ASSERT_EQ(Open(u"\\DosDevices\\D:\\RazAzi\\pelquin.bmp", &first, FILE_SHARE_READ),
              STATUS_SUCCESS);
    ASSERT_EQ(Open(u"\\DosDevices\\D:\\RazAzi\\pelquin.bmp", &second, FILE_SHARE_READ),
              STATUS_SUCCESS)
        << "two openers that both share reading";
    HANDLE third = nullptr;
    // The check works both ways: the third opener refuses to share reading, which two others are
    // already doing.
    EXPECT_EQ(Open(u"\\DosDevices\\D:\\RazAzi\\pelquin.bmp", &third, 0), STATUS_SHARING_VIOLATION);
    ZwClose(first);
    ZwClose(second);
}

TEST_F(FilesTest, OnlyReadingOpensOfExistingFilesAtPassiveLevel) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\DosDevices\\D:\\RazAzi\\pelquin.bmp");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK status;
    HANDLE file = nullptr;
    // Creation is refused even though the file exists, and write access has its own status, so a
    // caller can tell the two refusals apart.
    EXPECT_EQ(ZwCreateFile(&file, GENERIC_READ, &attributes, &status, nullptr, 0, 0,
                           2 /* FILE_CREATE */, 0, nullptr, 0),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ZwCreateFile(&file, 0x40000000 /* GENERIC_WRITE */, &attributes, &status, nullptr, 0,
                           0, FILE_OPEN, 0, nullptr, 0),
              STATUS_ACCESS_DENIED);
    KIRQL old;
    // The level must return to passive before the remaining checks and the close, so the raised
    // part is kept to a single call.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    {
        // The inner block limits the expectation to the call made at the raised level.
        ExpectVerifierFailure expect("IRQL_NOT_LESS_OR_EQUAL: ZwCreateFile above PASSIVE_LEVEL");
        ZwCreateFile(&file, GENERIC_READ, &attributes, &status, nullptr, 0, 0, FILE_OPEN, 0,
                     nullptr, 0);
    }
    KeLowerIrql(old);
    // The breach is reported but the open is still carried out, so there is a handle to close.
    EXPECT_EQ(status.Information, 1u) << "FILE_OPENED";
    ZwClose(file);
}

// Opening a folder succeeds, so a successful open does not prove that there is something to read;
// the read is what fails.
TEST_F(FilesTest, DirectoriesOpenButDoNotRead) {
    HANDLE folder = nullptr;
    ASSERT_EQ(Open(u"\\DosDevices\\D:\\RazAzi", &folder), STATUS_SUCCESS);
    char buffer[4];
    ULONG_PTR got = 0;
    EXPECT_EQ(Read(folder, buffer, 4, got), STATUS_INVALID_DEVICE_REQUEST);
    ZwClose(folder);
    {
        // The same read after the close is a misuse of the handle: the verifier reports it and the
        // call also returns a status.
        ExpectVerifierFailure expect("INVALID_HANDLE: ZwReadFile");
        EXPECT_EQ(Read(folder, buffer, 4, got), STATUS_INVALID_HANDLE);
    }
}

// A Unix socket bound at Path, so that the name exists as one; closed at once (the name stays).
void MakeSocketAt(const fs::path& Path) {
    // The assertions return from this helper, not from the calling test, which carries on.
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(descriptor, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly smaller, because the copy below also writes a terminating zero into the fixed-size
    // sun_path.
    ASSERT_LT(Path.string().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, Path.c_str());
    EXPECT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(descriptor);
}

// The host used to follow a link out of the drive's folder (so a link inside it could make any
// file the picture) and to open a FIFO with a blocking open that never returned. Now nothing
// outside the folder opens, nor anything but a file or a folder, and no open blocks; both the
// openat2 way and the way of kernels without it.
TEST_F(FilesTest, NothingOutsideTheFolderNorAnythingButAFileOpens) {
    constexpr NTSTATUS kNotAFile = static_cast<NTSTATUS>(0xC0000279L);  // reparse tag not handled
    const fs::path cam = root_ / "Cam";
    std::ofstream(root_ / "Other" / "away.bmp") << "BMaway";
    // Both links lead to the same file outside the drive, one by full path and one by climbing:
    // from RazAzi, the first ".." reaches Cam and the second the root of the tree.
    fs::create_symlink(root_ / "secret.txt", cam / "RazAzi" / "absolute.bmp");
    fs::create_symlink("../../secret.txt", cam / "RazAzi" / "relative.bmp");
    fs::create_directory_symlink(root_ / "Other", cam / "Away");
    fs::create_symlink("pelquin.bmp", cam / "RazAzi" / "alias.bmp");
    fs::create_symlink("RazAzi", cam / "Inner");
    // Without a writer, a plain blocking open of a FIFO for reading waits indefinitely, which is
    // what the timeout below detects.
    ASSERT_EQ(::mkfifo((cam / "RazAzi" / "pipe.bmp").c_str(), 0600), 0);
    fs::create_symlink("pipe.bmp", cam / "RazAzi" / "pipe-link.bmp");
    MakeSocketAt(cam / "RazAzi" / "socket.bmp");

    struct Case {
        const WCHAR* Name;
        NTSTATUS Status;
    };
    // Where a link leads decides the outcome, not that it is a link: outside the folder gives
    // access denied, inside it works for files and folders alike. A link to the FIFO gets the same
    // answer as the FIFO itself.
    const Case cases[] = {
        {u"\\DosDevices\\D:\\RazAzi\\absolute.bmp", STATUS_ACCESS_DENIED},
        {u"\\DosDevices\\D:\\RazAzi\\relative.bmp", STATUS_ACCESS_DENIED},
        {u"\\DosDevices\\D:\\Away\\away.bmp", STATUS_ACCESS_DENIED},
        {u"\\DosDevices\\D:\\RazAzi\\alias.bmp", STATUS_SUCCESS},  // a link that stays inside
        {u"\\DosDevices\\D:\\Inner\\pelquin.bmp", STATUS_SUCCESS},
        {u"\\DosDevices\\D:\\RazAzi\\pipe.bmp", kNotAFile},
        {u"\\DosDevices\\D:\\RazAzi\\pipe-link.bmp", kNotAFile},
        {u"\\DosDevices\\D:\\RazAzi\\socket.bmp", kNotAFile},
    };
    // The same table runs both ways, so the two implementations must agree on each status.
    for (bool fallback : {false, true}) {
        host::ForceDriveOpenFallback(fallback);
        for (const Case& c : cases) {
            SCOPED_TRACE(fs::path(std::u16string(c.Name)).string() +
                         (fallback ? " (without openat2)" : ""));
            HANDLE file = nullptr;
            // The open runs on its own thread so that the test can notice one that hangs. The
            // lambda refers to file, which is valid because get() below waits for the thread
            // before the loop turn ends.
            auto open = std::async(std::launch::async, [&] { return Open(c.Name, &file); });
            // 20 seconds is a limit for a stuck open, not an expected duration.
            if (open.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                // The open hangs on the FIFO: a writer lets it go, so that the test can end.
                ::close(::open((cam / "RazAzi" / "pipe.bmp").c_str(), O_WRONLY | O_NONBLOCK));
                ADD_FAILURE() << "the open blocked";
            }
            // Reached after a timeout too; once the FIFO has had a writer the open can return and
            // its status is still compared.
            EXPECT_EQ(open.get(), c.Status);
            if (c.Status == STATUS_SUCCESS) {
                char buffer[2] = {};
                ULONG_PTR got = 0;
                // A successful status is backed by a read, showing that the handle leads through
                // the link to the picture's first bytes.
                EXPECT_EQ(Read(file, buffer, 2, got), STATUS_SUCCESS);
                EXPECT_EQ(std::string(buffer, got), "BM");
            }
            if (file) ZwClose(file);
        }
    }
    // The setting outlives this test's objects, so it is put back for the tests that follow.
    host::ForceDriveOpenFallback(false);
    EXPECT_EQ(host::OpenHandleCount(), 0u);
}

TEST_F(FilesTest, UnmappedDriveIsNotFound) {
    // The capital letter removes the mapping made with the small one. The file is still on disk,
    // so the failure comes from the drive alone, with the same status as a letter that was never
    // mapped.
    host::UnmapDrive('D');
    HANDLE file = nullptr;
    EXPECT_EQ(Open(u"\\DosDevices\\D:\\RazAzi\\pelquin.bmp", &file), STATUS_OBJECT_PATH_NOT_FOUND);
}

}  // namespace
