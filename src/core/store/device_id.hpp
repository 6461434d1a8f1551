#pragma once
// The machine's identity. The raw machine id never leaves this module: what the rest of the app
// sees are two identifiers derived from it with HMAC-SHA-256 under fixed labels, one the password
// of the credential key, the other the id sent to the vendor service. Knowing the second does not
// help to decrypt the data file.
#include <functional>
#include <string>

#include "core/base/result.hpp"

namespace quibrelle {

// Where the raw machine id comes from. The default reads /etc/machine-id, falling back to
// /var/lib/dbus/machine-id; an error is the system's text.
using MachineIdSource = std::function<Result<std::string>()>;

// Replaces the source (tests); an empty function restores the default.
void set_machine_id_source(MachineIdSource source);

// The credential key's password: 36 upper-case hex digits in groups 8-4-4-4-12, or
// "读取机器码失败: {}". Empty when the raw id is blank. Asks the source at every call.
Result<std::string> machine_id();

// The identifier sent to the vendor service and handed to the pages, same form as machine_id.
Result<std::string> vendor_machine_id();

// machine_id trimmed; a blank one gives "机器码为空，无法派生加密密钥。".
Result<std::string> fetch_machine_id();

}  // namespace quibrelle
