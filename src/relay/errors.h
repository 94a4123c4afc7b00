// Fixed error values of the packet relay client. Callers compare kinds with base::Is; the texts are the
// ones the host reports.
#pragma once

#include "base/error.h"

namespace tw::relay {

// Endpoint construction.
inline constexpr base::Kind kErrInvalidEndpoint{"invalid explicit HTTPS relay endpoint"};
inline constexpr base::Kind kErrMediaLane{"invalid approved connection identifier"};

// Exchanges with the relay.
inline constexpr base::Kind kErrRequestFailed{"verified HTTPS relay request failed"};
// EncodeBatch was given no packets or more than kMaxBatch; nothing was sent.
inline constexpr base::Kind kErrBatchSize{"invalid batch size"};
inline constexpr base::Kind kErrPacketSize{"invalid packet size"};
// Found before the request, so the counter and the lane are unchanged.
inline constexpr base::Kind kErrSequenceExhausted{"relay sequence exhausted"};
// The relay answered /send with 204, but its acknowledgement is absent, malformed or not the
// batch's last number.
inline constexpr base::Kind kErrAcknowledgement{"invalid relay acknowledgement"};
inline constexpr base::Kind kErrContentType{"invalid relay content type"};
// The batch does not start at the number after the last one received.
inline constexpr base::Kind kErrReceiveSequence{"invalid relay receive sequence"};
inline constexpr base::Kind kErrBatchAcknowledgement{"invalid relay batch acknowledgement"};
// The lease header is absent or not a canonical number; a readable time outside the accepted range
// gives kErrBoundedLease instead.
inline constexpr base::Kind kErrLeaseAcknowledgement{"invalid relay lease acknowledgement"};
inline constexpr base::Kind kErrBoundedLease{"invalid bounded relay lease"};

// Batch framing and sequence numbers.
inline constexpr base::Kind kErrBatchTooLarge{"batch too large"};
// A length prefix is cut short, zero, too large or runs past the body, or there are too many
// packets.
inline constexpr base::Kind kErrFraming{"invalid framing"};
inline constexpr base::Kind kErrEmptyBatch{"empty batch"};
// Endpoint replaces this with the error of the exchange concerned.
inline constexpr base::Kind kErrNoncanonicalSequence{"noncanonical sequence"};

// Packet connections.
inline constexpr base::Kind kErrEndpointRequired{"explicit relay endpoint required"};
inline constexpr base::Kind kErrNotRelayPeer{"packet destination is not the authenticated relay peer"};
inline constexpr base::Kind kErrDatagramSize{"invalid relay datagram size"};
inline constexpr base::Kind kErrOutgoingFull{"HTTPS control outgoing queue full"};

// Local stream forwarding.
inline constexpr base::Kind kErrForwardArguments{"explicit local Stream worker and media endpoint required"};
// The expected HELLO handed in by the caller is malformed; a wrong one from the relay gives
// kErrUnauthenticatedRequest.
inline constexpr base::Kind kErrHelloRequired{"authenticated Stream HELLO required"};
inline constexpr base::Kind kErrUnauthenticatedRequest{"unauthenticated Stream media request"};
inline constexpr base::Kind kErrLocalVideo{"invalid local Stream video datagram"};

}  // namespace tw::relay
