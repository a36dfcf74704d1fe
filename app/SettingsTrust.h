#pragma once

#include <QString>

// Whether only administrators can change the file or folder at `path`, as far as its security
// descriptor tells: it has a list of access rules, its owner is not an ordinary account, and no
// rule lets Everyone, Users, Authenticated Users, interactive users, guests, or the account this
// program runs under (unless that is an administrator) write to it, delete it or change its
// rules. False too when the descriptor cannot be read, or the path does not exist.
bool OnlyAdministratorsCanChange(const QString& path);

// The same judgement on a security descriptor (a SECURITY_DESCRIPTOR) already at hand.
bool OnlyAdministratorsCanChange(const void* descriptor);
