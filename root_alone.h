#pragma once
// Whether a path is root's word: what a root run may start, or trust as the administrator's, only
// where nobody but root could have put it there or can change it since.

#include <sys/stat.h>
#include <sys/types.h>
#include <string>

/// Whether nobody but root may change the directory or file of status st: root's, and writable by
/// neither its group nor others. A sticky directory is no exception: others may move root's files
/// into it, and a root run makes files whose bytes the staging user chose.
bool rootsAlone(const struct stat& st);

/// Why path is not root's alone: empty where path, walked element by element from the root (a
/// relative one from the working directory's path), lies in directories that nobody but root may
/// change, through links that lie in such directories alone, and is an entry of kind (S_IFREG or
/// S_IFDIR) of root's alone. The path reached, in resolved, is then one that only root can change.
/// missing is set to the errno where path can't be reached at all.
std::string rootAloneRefusal(const std::string& path, mode_t kind, std::string& resolved,
                             int& missing);
