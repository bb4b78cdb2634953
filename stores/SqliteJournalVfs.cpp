/*
 * Puts a layer between SQLite and its default VFS that turns many small journal writes into few
 * large ones. registerVfs copies the default VFS and replaces its open call; gatheringOpen then
 * gives WAL journals the methods below and leaves other files to the default VFS. journalWrite
 * appends to a buffer while the writes are contiguous, and flush empties it through a descriptor
 * of its own. Calls that depend on the file's contents or size flush first, and journalSync
 * decides from the last gathered frame header who makes the sync.
 */
#include "stores/SqliteJournalVfs.h"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <sqlite3.h>

namespace Velmora::Net::VmQuorvane::Stores {

namespace {

constexpr const char* vfsName = "vmqrv-gathering";
// Bytes gathered at most before they are written: a commit of more is written in several parts.
constexpr std::size_t gatherLimit = std::size_t{4} << 20;
// A frame's header: its page number, then the database's size in pages after a commit (zero in
// the other frames of a transaction), both big-endian, then salts and checksums.
constexpr int frameHeaderSize = 24;

// Filled once by registerVfs. They are static because SQLite keeps pointers to the VFS and to the
// method table after registration.
sqlite3_vfs* base = nullptr;
sqlite3_vfs gathering{};
sqlite3_io_methods journalMethods{};

// The journal's file as SQLite sees it; the default VFS's file follows it in the same block.
struct JournalFile {
    // Must stay the first member: SQLite knows the block by this address, and journal() casts it
    // back.
    sqlite3_file file;
    // Points just past this struct into the block SQLite allocated: it is closed, never freed,
    // here.
    sqlite3_file* real;
    // Of the journal, for the gathered writes (the default VFS writes at most 128 KiB at once).
    int descriptor;
    // False when the device may damage bytes around a write at power loss: SQLite then pads a
    // commit to a sector and syncs within it, and each write goes through at once.
    bool gathering;
    // Owned, and held by pointer because SQLite hands over raw memory in which no constructor has
    // run.
    std::string* gathered;
    // The file offset of the first gathered byte; it has a meaning only while gathered is not
    // empty.
    sqlite3_int64 gatheredAt;
    std::ptrdiff_t lastFrameHeader; // in gathered; -1 when none is there
};

JournalFile& journal(sqlite3_file* file) {
    return *reinterpret_cast<JournalFile*>(file);
}

// Empties the buffer whether or not the write succeeds: after a failure the bytes are dropped and
// the caller gets the error.
int flush(JournalFile& self) {
    if (self.gathered->empty()) {
        return SQLITE_OK;
    }
    const char* bytes = self.gathered->data();
    std::size_t left = self.gathered->size();
    off_t offset = self.gatheredAt;
    int status = SQLITE_OK;
    while (left > 0) {
        // pwrite may take only a part: of 8240 bytes (two frames with 4096-byte pages) 4096
        // written leave 4144, and the next round goes on 4096 bytes further.
        const ssize_t written = ::pwrite(self.descriptor, bytes, left, offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            status = written < 0 && errno != ENOSPC ? SQLITE_IOERR_WRITE : SQLITE_FULL;
            break;
        }
        bytes += written;
        left -= static_cast<std::size_t>(written);
        offset += written;
    }
    self.gathered->clear();
    self.lastFrameHeader = -1;
    return status;
}

// Flushes while the descriptor is still open, and releases everything even if that fails; the
// flush's error then takes precedence over the close's.
int journalClose(sqlite3_file* file) {
    JournalFile& self = journal(file);
    const int flushed = flush(self);
    const int closed = self.real->pMethods->xClose(self.real);
    ::close(self.descriptor);
    delete self.gathered;
    return flushed != SQLITE_OK ? flushed : closed;
}

int journalRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    JournalFile& self = journal(file);
    const int status = flush(self);
    return status != SQLITE_OK ? status
                               : self.real->pMethods->xRead(self.real, buffer, amount, offset);
}

int journalWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    JournalFile& self = journal(file);
    if (!self.gathering) {
        return self.real->pMethods->xWrite(self.real, buffer, amount, offset);
    }
    const auto end = self.gatheredAt + static_cast<sqlite3_int64>(self.gathered->size());
    // With one 4120-byte frame gathered at offset 32 the end is 4152: a write there is appended,
    // one at any other offset has the buffer written first.
    if (!self.gathered->empty() && offset != end) {
        const int status = flush(self);
        if (status != SQLITE_OK) {
            return status;
        }
    }
    if (self.gathered->empty()) {
        self.gatheredAt = offset;
    }
    // A header is told by its length alone: pages have at least 512 bytes and the journal's own
    // header has 32. The position is taken before the append, so it is where the header will
    // start.
    if (amount == frameHeaderSize) {
        self.lastFrameHeader = static_cast<std::ptrdiff_t>(self.gathered->size());
    }
    // No exception may pass through SQLite's C code, so it becomes a status.
    try {
        self.gathered->append(static_cast<const char*>(buffer), static_cast<std::size_t>(amount));
    } catch (const std::bad_alloc&) {
        return SQLITE_IOERR_NOMEM;
    }
    // With 4120-byte frames the limit of 4194304 is reached by the page of the 1019th frame.
    return self.gathered->size() >= gatherLimit ? flush(self) : SQLITE_OK;
}

int journalTruncate(sqlite3_file* file, sqlite3_int64 size) {
    JournalFile& self = journal(file);
    const int status = flush(self);
    return status != SQLITE_OK ? status : self.real->pMethods->xTruncate(self.real, size);
}

// When what is gathered ends with a commit's frame this is the commit's sync: the frames are
// written, the sync left to the caller. Otherwise the sync is made.
int journalSync(sqlite3_file* file, int flags) {
    JournalFile& self = journal(file);
    bool commit = false;
    // Must look before flush, which forgets the header. The four bytes after the page number are
    // zero except in a commit's frame, so joining them with OR is enough: 0 0 0 5 is a commit that
    // leaves five pages. When the limit has just emptied the buffer, or nothing is gathered, no
    // header is known and the sync is made below.
    if (self.lastFrameHeader >= 0) {
        const char* size = self.gathered->data() + self.lastFrameHeader + 4;
        commit = (size[0] | size[1] | size[2] | size[3]) != 0;
    }
    const int status = flush(self);
    if (status != SQLITE_OK || commit) {
        return status;
    }
    return self.real->pMethods->xSync(self.real, flags);
}

int journalFileSize(sqlite3_file* file, sqlite3_int64* size) {
    JournalFile& self = journal(file);
    const int status = flush(self);
    return status != SQLITE_OK ? status : self.real->pMethods->xFileSize(self.real, size);
}

int journalLock(sqlite3_file* file, int level) {
    return journal(file).real->pMethods->xLock(journal(file).real, level);
}

int journalUnlock(sqlite3_file* file, int level) {
    return journal(file).real->pMethods->xUnlock(journal(file).real, level);
}

int journalCheckReservedLock(sqlite3_file* file, int* reserved) {
    return journal(file).real->pMethods->xCheckReservedLock(journal(file).real, reserved);
}

int journalFileControl(sqlite3_file* file, int operation, void* argument) {
    JournalFile& self = journal(file);
    const int status = flush(self);
    return status != SQLITE_OK ? status
                               : self.real->pMethods->xFileControl(self.real, operation, argument);
}

int journalSectorSize(sqlite3_file* file) {
    return journal(file).real->pMethods->xSectorSize(journal(file).real);
}

// SQLite pads commits by the same flags from which gatheringOpen sets gathering, so they are
// passed on unchanged.
int journalDeviceCharacteristics(sqlite3_file* file) {
    return journal(file).real->pMethods->xDeviceCharacteristics(journal(file).real);
}

int gatheringOpen(sqlite3_vfs* /*vfs*/, const char* name, sqlite3_file* file, int flags,
                  int* outFlags) {
    if ((flags & SQLITE_OPEN_WAL) == 0) {
        return base->xOpen(base, name, file, flags, outFlags);
    }
    JournalFile& self = journal(file);
    // SQLite calls xClose after a failed open if the methods are set. They stay null until
    // everything has succeeded, so each failure below releases what was acquired before it.
    self.file.pMethods = nullptr;
    self.real =
        reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(JournalFile));
    self.gathered = new (std::nothrow) std::string();
    if (self.gathered == nullptr) {
        return SQLITE_NOMEM;
    }
    self.gatheredAt = 0;
    self.lastFrameHeader = -1;
    const int status = base->xOpen(base, name, self.real, flags, outFlags);
    if (status != SQLITE_OK) {
        delete self.gathered;
        return status;
    }
    // Comes after the default VFS's open, which may have to create the journal: this one does not
    // create it.
    self.descriptor = ::open(name, ((flags & SQLITE_OPEN_READONLY) != 0 ? O_RDONLY : O_RDWR) |
                                       O_CLOEXEC | O_NOFOLLOW);
    if (self.descriptor < 0) {
        self.real->pMethods->xClose(self.real);
        delete self.gathered;
        return SQLITE_CANTOPEN;
    }
    self.gathering = (self.real->pMethods->xDeviceCharacteristics(self.real) &
                      SQLITE_IOCAP_POWERSAFE_OVERWRITE) != 0;
    self.file.pMethods = &journalMethods;
    return SQLITE_OK;
}

void registerVfs() {
    base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) {
        throw std::runtime_error("sqlite store: no default VFS");
    }
    gathering = *base;
    gathering.zName = vfsName;
    gathering.pNext = nullptr;
    // SQLite allocates this many bytes per file, which leaves room for the default VFS's file
    // behind JournalFile.
    gathering.szOsFile = static_cast<int>(sizeof(JournalFile)) + base->szOsFile;
    gathering.xOpen = gatheringOpen;

    // Version 1 has no shared-memory or mapping methods; SQLite calls those on the database file,
    // which keeps the default VFS's own.
    journalMethods.iVersion = 1;
    journalMethods.xClose = journalClose;
    journalMethods.xRead = journalRead;
    journalMethods.xWrite = journalWrite;
    journalMethods.xTruncate = journalTruncate;
    journalMethods.xSync = journalSync;
    journalMethods.xFileSize = journalFileSize;
    journalMethods.xLock = journalLock;
    journalMethods.xUnlock = journalUnlock;
    journalMethods.xCheckReservedLock = journalCheckReservedLock;
    journalMethods.xFileControl = journalFileControl;
    journalMethods.xSectorSize = journalSectorSize;
    journalMethods.xDeviceCharacteristics = journalDeviceCharacteristics;

    // The 0 keeps the default VFS the default: a connection gets this one only by naming it.
    const int status = sqlite3_vfs_register(&gathering, 0);
    if (status != SQLITE_OK) {
        throw std::runtime_error(std::string("sqlite store: cannot register its VFS: ") +
                                 sqlite3_errstr(status));
    }
}

} // namespace

const char* journalGatheringVfs() {
    static std::once_flag once;
    // Concurrent first callers wait for the registration; if it throws, the next call tries again.
    std::call_once(once, registerVfs);
    return vfsName;
}

} // namespace Velmora::Net::VmQuorvane::Stores
