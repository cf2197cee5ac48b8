// Ending a webrtcbin's DTLS sessions politely: a close_notify alert tells the peer that its DTLS
// transport, and the SCTP association over it, are closed, at once instead of when its ICE
// consent checks fail seconds later. webrtcbin has no call for it; its dtlsenc elements send
// close_notify when their input ends.
#pragma once

#include <chrono>

typedef struct _GstElement GstElement;

namespace zvr::webrtc {

// Ends the input of every connected dtlsenc inside `webrtcbin` and waits, at most `bound`, until
// each one's alert has been handed to the ICE transport; then sends copies of it a few
// milliseconds apart, against the loss of a datagram. Returns how many alerts left in time.
// Blocks: call it on a thread of its own while the pipeline still plays, never on one of its
// threads.
int send_dtls_close_notify(GstElement* webrtcbin, std::chrono::milliseconds bound);

}  // namespace zvr::webrtc
