#ifndef VMQRV_STORES_SQLITEJOURNALVFS_H
#define VMQRV_STORES_SQLITEJOURNALVFS_H

namespace Velmora::Net::VmQuorvane::Stores {

// The name of a VFS over SQLite's default one that gathers the sequential writes to a WAL
// journal (two per frame: its header, then its page) in memory and writes them with one pwrite
// when SQLite syncs the journal at a commit (synchronous = FULL), before the commit is visible
// to any reader. That sync itself is left to the caller, who syncs the journal after the commit;
// any other sync of the journal (before a checkpoint, after a new journal's header) is made.
// Every other file and call passes through; a read, truncation or size of the journal first
// writes what is gathered. Registered at the first call.
const char* journalGatheringVfs();

} // namespace Velmora::Net::VmQuorvane::Stores

#endif
