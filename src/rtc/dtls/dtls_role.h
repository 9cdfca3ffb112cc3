// Which end of the DTLS handshake we are (RFC 5763 5: a=setup decides). SCTP derives its data
// channel stream ids from it (RFC 8832 6), so this header stands alone.
#pragma once

namespace rtc {

enum class DtlsRole { kClient, kServer };

}  // namespace rtc
