#pragma once
// Layout of a fuzz input for store_open_fuzz: the first byte picks a mode,
// the rest is its payload.
//   mode 0: the payload is a database file, opened with an empty password
//   mode 1: the payload is a database file, opened with kFuzzPassword
//   mode 2: the payload is a packed image; it is enciphered under
//           kFuzzPassword behind the password marker and opened with it
namespace velmora::fuzz {

inline constexpr const char* kFuzzPassword = "fuzz";

}  // namespace velmora::fuzz
