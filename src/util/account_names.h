#pragma once
// The rules an account's user name and e-mail address follow. The app checks them before it
// asks the account server, and the server checks them again on every request that carries one.

#include <string>

namespace engram {

// 2 to 32 UTF-16 units once trimmed, each a letter or digit or one of - . _
bool IsValidAccountName(const std::string& name);
// 6 to 254 UTF-16 units once trimmed, no white space, one '@' with something before it, and a
// domain of at least three units that holds a dot, neither begins nor ends with one, has no two
// in a row, and is otherwise letters, digits, '-' and '_'.
bool IsValidEmailAddress(const std::string& address);

}  // namespace engram
