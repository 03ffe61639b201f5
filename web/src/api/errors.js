// What a management-server call can fail with, as classes the pages test
// with instanceof. Every one has been told to the user already (or, for a
// 401, the sign-out says it); `kind` is the failure class the network-error
// view words. The messages are the short codes the log entries carry.
export class ServerCallError extends Error {
  constructor(message, kind = '') {
    super(message)
    this.name = new.target.name
    this.kind = kind
  }
}

// The server did not answer within the client's time-out.
export class TimeoutError extends ServerCallError {
  constructor() {
    super('timeout', 'timeout')
  }
}

// No answer at all: refused, reset or no route.
export class NetworkError extends ServerCallError {
  constructor() {
    super('net work err', 'mgmt_unreachable')
  }
}

// An answer the client handled itself: 201 or a body that is not an answer,
// 40101 (sign-in expired), HTTP 403 or 401. `code` is that number as text.
export class AnswerError extends ServerCallError {
  constructor(code) {
    super(String(code))
    this.code = String(code)
  }
}

// True for the failures that mean the server's answer never came: the pages
// then show the network-error view, never an empty list.
export function unreachable(err) {
  return err instanceof TimeoutError || err instanceof NetworkError
}
