#pragma once
// Default ACLs, which decide the modes of new entries instead of the mode asked for at creation.

/// Whether new entries of the open directory dir may get other modes than the ones asked for:
/// it has a default ACL, or that can't be told (a handle that can't be read).
bool newModesMayDiffer(int dir);
