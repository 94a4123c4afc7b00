// Fixed error values of the account library. Callers compare kinds with base::Is, and decide on a service
// status through StatusCategoryOf; the texts are the ones people and the host see.
#pragma once

#include <string>

#include "base/error.h"

namespace tw::account {

// The identity file is missing: the one load failure after which a new identity may be created. The
// message is the system's text for the path ("lstat <path>: No such file or directory").
inline constexpr base::Kind kErrNotExist{"file does not exist"};

// Identity file and protection.
inline constexpr base::Kind kErrNotPrivateFile{"identity must be private regular file"};
inline constexpr base::Kind kErrDirNotPrivate{"identity directory must be private"};
inline constexpr base::Kind kErrUnsafePath{"unsafe identity path"};
inline constexpr base::Kind kErrEmptyIdentity{"empty private identity"};
inline constexpr base::Kind kErrProtectionFailed{"identity protection failed"};
inline constexpr base::Kind kErrInvalidProtected{"invalid protected identity"};
inline constexpr base::Kind kErrInvalidIdentity{"invalid private identity"};

// Account service client.
inline constexpr base::Kind kErrOriginRequired{"portal origin required"};
inline constexpr base::Kind kErrHTTPSRequired{"verified HTTPS required"};
// The service could not be reached: no answer arrived (connection, TLS, time-out or cancellation).
inline constexpr base::Kind kErrUnavailable{"portal connection failed"};
// The payload of a kErrUnavailable that had no answer: what the transport said, in words a person can act
// on ("certificate not trusted: ...; for a development CA set SSL_CERT_FILE to its PEM file").
struct PortalUnreachable {
  std::string detail;
  bool certificate = false;  // the TLS certificate was refused (not a network failure)
};
// The detail of err's PortalUnreachable, if it carries one.
const PortalUnreachable* portalUnreachable(const base::Error& err);

// What a service status means to a caller. Callers decide on the category (or the number), never on the text
// of the error that reports it.
enum class StatusCategory {
  kNone,         // no service status: no error, or an error without an answer of the service
  kBadRequest,   // 400: the service does not take the request (an optional route it does not offer)
  kDenied,       // 401, 402, 403: the account or device lacks (or lost) its authorisation
  kGone,         // 404: the service does not know the thing (or no longer)
  kConflict,     // 409: the thing is in another state (taken, closed, a route not offered)
  kServerError,  // 500..599: the service failed
  kOther,        // any other status
};
StatusCategory StatusCategoryOf(int status);
// The service status err reports: the first HTTPStatusError or ConnectionHTTPError payload in its chain,
// else 0.
int HTTPStatusOf(const base::Error& err);
inline StatusCategory StatusCategoryOf(const base::Error& err) { return StatusCategoryOf(HTTPStatusOf(err)); }
// A lease renewal answered so that the session ends for good: a denial, or a session the service no longer
// knows or has closed.
bool LeaseRefused(const base::Error& err);

inline constexpr base::Kind kErrInvalidResponse{"invalid portal response"};
inline constexpr base::Kind kErrInvalidJSON{"invalid portal JSON"};
inline constexpr base::Kind kErrOriginMismatch{"identity origin mismatch"};
inline constexpr base::Kind kErrInvalidLogin{"invalid login response"};
inline constexpr base::Kind kErrInvalidSession{"invalid session response"};
inline constexpr base::Kind kErrInvalidInterval{"invalid polling interval"};
// The wait between two enrollment polls ended with its context (the caller says why).
inline constexpr base::Kind kErrEnrollmentWait{"enrollment wait ended"};

// Connection broker.
inline constexpr base::Kind kErrEnrolledIdentity{"enrolled local identity required"};
inline constexpr base::Kind kErrAccountSession{"invalid account session"};
inline constexpr base::Kind kErrPeerBinding{"invalid peer binding"};
inline constexpr base::Kind kErrForeignSession{"session does not belong to local identity"};
inline constexpr base::Kind kErrTransport{"unsupported connection transport"};
inline constexpr base::Kind kErrOversizedInbox{"oversized inbox"};
inline constexpr base::Kind kErrIncomingSession{"invalid incoming session"};
inline constexpr base::Kind kErrHostApproval{"host approval required"};
inline constexpr base::Kind kErrApprovalBinding{"session approval binding changed"};
inline constexpr base::Kind kErrSignalRefused{"signal not accepted"};
inline constexpr base::Kind kErrSignalCursor{"invalid signal cursor"};
inline constexpr base::Kind kErrPeerSignal{"peer signature, identity or ordering rejected"};
inline constexpr base::Kind kErrLeaseIdentity{"lease identity changed"};
inline constexpr base::Kind kErrConnectivityResponse{"invalid connectivity response"};
inline constexpr base::Kind kErrRouteAdvertisement{"invalid native route advertisement"};

}  // namespace tw::account
