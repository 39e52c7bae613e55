"""Attachment-point requests and resource information of a partitioned server.

What the ``rapcm`` command does, for Python programs: list the boards
(attachment points) of a domain or of the whole platform, change their
state, assign them, test them, read their resources and follow the
platform's events.

Domains are 0 to 17 or the letters A to R (any case); board names may be
typed in any case. Every request goes to the configuration agent that
serves the runtime root, chosen as ``rapcm`` chooses it (``TAVO_RUNTIME_DIR``,
else ``/run/tavo`` for root or a shared daemon, else
``$XDG_RUNTIME_DIR/tavo`` or ``/tmp/tavo-UID``). Unlike ``rapcm``, the module
never serves the root itself: ``rapcm-agentd`` (or the packaged service)
must be running, else requests raise :class:`AgentUnreachable`.

Confirmations and progress messages: ``confirm(text) -> bool`` and
``message(text)`` are called while the request waits, from the session's
callback thread, with the interpreter lock held for the call. No
``confirm`` means no. An exception raised in either counts as "no" and is
raised again from the request once it has ended. The interpreter lock is
let go while a request waits, so other threads run, and any number of
threads may make requests at once.

Failures raise :class:`Error` or one of its subclasses, named after the
exit statuses of ``rapcm``: :class:`NotConfirmed` (3), :class:`Busy` (4),
:class:`InvalidArgument` (5), :class:`AgentUnreachable` (6),
:class:`PermissionDenied` (7).
"""

from __future__ import annotations

import json
import threading
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Union

from . import _tavo

__all__ = [
    "Error",
    "NotConfirmed",
    "Busy",
    "InvalidArgument",
    "AgentUnreachable",
    "PermissionDenied",
    "list",
    "change_state",
    "connect",
    "disconnect",
    "configure",
    "unconfigure",
    "assign",
    "unassign",
    "test",
    "private",
    "help",
    "compare",
    "resources",
    "monitor",
    "Monitor",
]

Domain = Union[int, str]
"""A domain: 0 to 17, or its letter ``"A"`` to ``"R"`` (any case)."""

Confirm = Callable[[str], bool]
Message = Callable[[str], Any]
Boards = Union[str, Iterable[str], None]

_builtin_list = list


class Error(Exception):
    """A failed request.

    Attributes:
        exit_code: the exit status ``rapcm`` gives the same failure (1 for any
            failure without a class of its own).
        status: the entry point's result: an agent result (2 not confirmed,
            3 invalid, 4 busy, 5 not supported, 6 failed, 7 not possible in
            the present state) or a message identifier of the logging
            facility; 0 when the failure came before any request.
        reason: what the status means, as ``rapcm`` prints it.
        text: the agent's own words ("SB6: cannot configure: the receptacle
            is empty"); may be empty.
        attachment_point: the board the failure is about, or ``""``.
        messages: the agent's progress messages up to the failure.
    """

    exit_code = 1
    result: Optional[Dict[str, Any]] = None

    def __init__(
        self,
        what: str,
        status: int,
        reason: str,
        text: str = "",
        attachment_point: str = "",
        messages: Optional[List[str]] = None,
    ) -> None:
        self.what = what
        self.status = status
        self.reason = reason
        self.text = text
        self.attachment_point = attachment_point
        self.messages = messages if messages is not None else []
        line = f"{what}: {reason}" if what else reason
        if text:
            line += f": {text}"
        super().__init__(line)

    def __reduce__(self):
        # Raised in a worker process, it must come back whole (multiprocessing).
        return (type(self), (self.what, self.status, self.reason, self.text, self.attachment_point, self.messages))


class NotConfirmed(Error):
    """A confirmation was answered no (or not answered: no ``confirm``)."""

    exit_code = 3


class Busy(Error):
    """The attachment point is busy with another operation."""

    exit_code = 4


class InvalidArgument(Error):
    """An invalid attachment point or argument: no such board, a board of
    another domain, a bad domain or action."""

    exit_code = 5


class AgentUnreachable(Error):
    """No agent answers at the runtime root, or it was lost during the
    request."""

    exit_code = 6


class PermissionDenied(Error):
    """The runtime root is refused (owned by another user, writable by
    others), or its agent may not be used by this user."""

    exit_code = 7


_BY_EXIT = {c.exit_code: c for c in (NotConfirmed, Busy, InvalidArgument, AgentUnreachable, PermissionDenied)}


def _raise_for(what: str, r: Dict[str, Any]) -> Any:
    if r["exit"] == 0:
        return r["value"]
    cls = _BY_EXIT.get(r["exit"], Error)
    raise cls(what, r["status"], r["reason"], r["text"], r["ap"], r["messages"])


def _domain(domain: Domain, what: str) -> int:
    if isinstance(domain, bool):
        d = None
    elif isinstance(domain, int):
        d = domain if 0 <= domain <= 17 else None
    elif isinstance(domain, str):
        d = _tavo.parse_domain(domain)
    else:
        d = None
    if d is None:
        raise InvalidArgument(what, 0, "invalid argument", f"{domain!r}: not a domain (0-17 or A-R)")
    return d


def _boards(aps: Boards) -> List[str]:
    if aps is None:
        return []
    if isinstance(aps, str):
        aps = [aps]
    out = []
    for a in aps:
        if not isinstance(a, str):
            raise TypeError(f"attachment point names are strings, not {type(a).__name__}")
        out.append(a.upper())
    return out


def _named(what: str, names: List[str]) -> str:
    return " ".join([what] + names)


def _needs_boards(what: str, names: List[str]) -> None:
    if not names:
        raise InvalidArgument(what, 0, "invalid argument", "name at least one attachment point")


def list(domain: Domain = "all", aps: Boards = None) -> List[Dict[str, Any]]:
    """The boards of a domain, as ``rapcm list --json`` has them.

    ``domain`` is a domain, ``"all"`` for every board of the platform (each
    with its owner) or ``"free"`` for the boards no domain owns. ``aps``
    names the boards to list, in that order; all of them when ``None``.

    Each record has the keys ``ap_id``, ``domain`` (-1 for none),
    ``domain_letter`` (``"-"`` for none), ``phys_id``, ``class``, ``type``,
    ``receptacle`` (``empty``, ``disconnected``, ``connected``), ``occupant``
    (``unconfigured``, ``configured``), ``condition`` (``ok``, ``failing``,
    ``unknown``), ``busy``, ``status_time`` and ``info``.
    """
    scope = domain.lower() if isinstance(domain, str) else None
    if scope == "all":
        d = _tavo.ALL_DOMAINS
    elif scope == "free":
        d = _tavo.FREE_BOARDS
    else:
        d = _domain(domain, "list")
    names = _boards(aps)
    return json.loads(_raise_for(_named("list", names), _tavo.list(d, names)))["attachment_points"]


_ACTIONS = {
    "connect": _tavo.CMD_CONNECT,
    "disconnect": _tavo.CMD_DISCONNECT,
    "configure": _tavo.CMD_CONFIGURE,
    "unconfigure": _tavo.CMD_UNCONFIGURE,
}


def change_state(
    domain: Domain,
    ap: Boards,
    action: str,
    confirm: Optional[Confirm] = None,
    message: Optional[Message] = None,
    options: Optional[str] = None,
) -> List[str]:
    """Connect, disconnect, configure or unconfigure boards in one request.

    ``ap`` is a board name or a list of them (one request on them all, as
    the agent takes it). ``action`` is ``"connect"``, ``"disconnect"``,
    ``"configure"`` or ``"unconfigure"``. ``options`` goes to the agent
    unchanged. Returns the agent's progress messages; ``message`` also gets
    each as it arrives. ``disconnect`` and ``unconfigure`` ask ``confirm``
    first: without it the answer is no and :class:`NotConfirmed` is raised.
    A board already in the requested state raises :class:`Error` with status
    7 (not possible in the present state), as the agent answers.
    """
    names = _boards(ap)
    what = _named(action if isinstance(action, str) else "change_state", names)
    cmd = _ACTIONS.get(action) if isinstance(action, str) else None
    if cmd is None:
        raise InvalidArgument(what, 0, "invalid argument", f"{action!r}: not one of {', '.join(_ACTIONS)}")
    d = _domain(domain, what)
    _needs_boards(what, names)
    r = _tavo.change_state(d, cmd, names, options, confirm, message)
    _raise_for(what, r)
    return r["messages"]


def connect(domain: Domain, ap: Boards, **kw: Any) -> List[str]:
    """``change_state(domain, ap, "connect", ...)``."""
    return change_state(domain, ap, "connect", **kw)


def disconnect(domain: Domain, ap: Boards, **kw: Any) -> List[str]:
    """``change_state(domain, ap, "disconnect", ...)``; asks ``confirm``."""
    return change_state(domain, ap, "disconnect", **kw)


def configure(domain: Domain, ap: Boards, **kw: Any) -> List[str]:
    """``change_state(domain, ap, "configure", ...)``."""
    return change_state(domain, ap, "configure", **kw)


def unconfigure(domain: Domain, ap: Boards, **kw: Any) -> List[str]:
    """``change_state(domain, ap, "unconfigure", ...)``; asks ``confirm``."""
    return change_state(domain, ap, "unconfigure", **kw)


def private(
    domain: Domain,
    function: str,
    aps: Boards = None,
    options: Optional[str] = None,
    confirm: Optional[Confirm] = None,
    message: Optional[Message] = None,
) -> List[str]:
    """One of the agent's private functions (see :func:`help`), one request
    on all the named boards; ``options`` carries its argument, as in
    ``private(3, "set-condition", "SB5", options="failing")``. Returns the
    agent's messages."""
    names = _boards(aps)
    what = _named(f"private {function}", names)
    d = _domain(domain, what)
    r = _tavo.private_func(d, function, names, options, confirm, message)
    _raise_for(what, r)
    return r["messages"]


def _board_event(function: str, domain: Domain, ap: Boards) -> None:
    names = _boards(ap)
    what = _named(function, names)
    d = _domain(domain, what)
    _needs_boards(what, names)
    for name in names:
        _raise_for(f"{function} {name}", _tavo.private_func(d, function, [name], None, None, None))


def assign(domain: Domain, ap: Boards) -> None:
    """Give boards to the domain: one board event each to the HKB service,
    in the order named, stopping at the first refusal (raised with the
    agent's reason, such as "SB8 belongs to domain F")."""
    _board_event("assign", domain, ap)


def unassign(domain: Domain, ap: Boards) -> None:
    """Take boards from the domain, as :func:`assign` gives them; a
    configured board is refused."""
    _board_event("unassign", domain, ap)


def test(domain: Domain, aps: Boards, options: Optional[str] = None, message: Optional[Message] = None) -> List[str]:
    """The agent's self-test of the boards; returns its messages. A failed
    test raises :class:`Error` with the agent's reason."""
    names = _boards(aps)
    what = _named("test", names)
    d = _domain(domain, what)
    _needs_boards(what, names)
    r = _tavo.test(d, names, options, message)
    _raise_for(what, r)
    return r["messages"]


def help(domain: Domain, aps: Boards = None, options: Optional[str] = None) -> str:
    """The agent's own help text (its functions and their rules)."""
    names = _boards(aps)
    what = _named("help", names)
    r = _tavo.help(_domain(domain, what), names, options, None)
    _raise_for(what, r)
    return "\n".join(m.rstrip("\n") for m in r["messages"])


def compare(domain: Domain, ap1: str, ap2: str) -> int:
    """How the agent orders two board names: -1, 0 or 1."""
    a, b = _boards([ap1, ap2])
    what = _named("compare", [a, b])
    return _raise_for(what, _tavo.compare(_domain(domain, what), a, b))


def resources(domain: Domain, aps: Boards = None) -> Dict[str, Any]:
    """The resource information of the named boards (all of the domain's
    when ``None``), shaped as ``rapcm resources --json``: ``flags``,
    ``attachment_points`` (each ``{props, cpus, mems, ios}``; a device
    ``{props, clients}``; a client ``{usage, verbose}``),
    ``cpu_capacity_clients`` and ``mem_capacity_clients``."""
    names = _boards(aps)
    what = _named("resources", names)
    return json.loads(_raise_for(what, _tavo.resources(_domain(domain, what), names)))


class Monitor:
    """The platform's events as they happen, one dict each, as
    ``rapcm monitor --json`` prints them: ``event`` (``receptacle``,
    ``occupant``, ``condition``, ``owner``), ``time``, ``domain``,
    ``domain_letter``, ``ap_id``, ``old``, ``new``, ``user``; or
    ``{"event": "dropped", "dropped": N}`` when this monitor fell more than
    256 events behind.

    Iterate over it; :meth:`close` (from any thread) ends the iteration. A
    lost agent raises :class:`AgentUnreachable` from the iteration. Usable
    as a context manager.
    """

    def __init__(self, domain: Optional[Domain] = None) -> None:
        d = -1 if domain is None or (isinstance(domain, str) and domain.lower() == "all") else _domain(domain, "monitor")
        self._m = _tavo.Monitor(d)
        self._lock = threading.Lock()
        kind, why = self._m.open()
        if kind == "denied":
            raise PermissionDenied("monitor", 0, why)
        if kind == "refused":
            cls = _BY_EXIT.get(_tavo.exit_status_for(why), Error)
            raise cls("monitor", why, _tavo.status_text(why), "the agent does not take the subscription")
        if kind:
            raise AgentUnreachable("monitor", 0, "the configuration agent is not reachable", why)

    def __iter__(self) -> Iterator[Dict[str, Any]]:
        return self

    def __next__(self) -> Dict[str, Any]:
        with self._lock:
            kind, value = self._m.next()
        if kind == "event":
            return value
        if kind == "lost":
            raise AgentUnreachable("monitor", 0, "the connection to the agent was lost", value)
        raise StopIteration

    def close(self) -> None:
        """Ends the iteration, also one waiting in another thread."""
        self._m.stop()

    def __enter__(self) -> "Monitor":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def monitor(domain: Optional[Domain] = None) -> Monitor:
    """The events of one domain, or of all when ``None``: a :class:`Monitor`,
    subscribed before this returns (no event after it is missed)."""
    return Monitor(domain)


State = Union[Dict[str, Any], str]
"""A desired state: ``{"boards": [{"ap_id": "SB4", "domain": "D",
"receptacle": "connected", "occupant": "configured"}, ...]}`` (or the same
as JSON text), as ``rapcm plan`` reads it."""


def _state_text(state: State) -> str:
    if isinstance(state, str):
        return state
    if isinstance(state, dict):
        return json.dumps(state)
    raise TypeError(f"a desired state is a dict or JSON text, not {type(state).__name__}")


def plan(state: State) -> Dict[str, Any]:
    """The moves that would bring the boards to ``state``, as
    ``rapcm plan --json`` shows them: ``changes`` (false when the state
    already holds) and ``boards``, one ``{ap_id, domain, domain_letter,
    moves, blocked}`` for each board that needs a move or cannot get there;
    each move ``{action, domain, domain_letter, from, to}`` in the order it
    would run, ``blocked`` ``{code, message}`` (``code`` the exit status
    apply would have) or ``{}``. Changes nothing."""
    r = _tavo.desired_state(_state_text(state), False, False, None, None)
    return json.loads(_raise_for("plan", r))


def apply(
    state: State,
    confirm: Optional[Confirm] = None,
    message: Optional[Message] = None,
    keep_going: bool = False,
) -> Dict[str, Any]:
    """Brings the boards to ``state``: each board's moves in order, board
    after board, stopping at the first board that fails unless
    ``keep_going``. Returns what ``rapcm apply --json`` shows: the plan's
    keys and ``results`` (one ``{ap_id, outcome, note, messages, error}``
    per board, ``outcome`` ``done``, ``failed`` or ``not tried``) with
    ``summary`` ``{done, failed, not_tried}``. When the state already holds
    nothing is asked of the agent and every board is ``done`` with the note
    ``no change``.

    ``confirm`` answers the agent's questions (unconfigure and disconnect
    ask); without it they are answered no. A failed board raises its
    exception class, with the whole outcome in the exception's ``result``.
    """
    r = _tavo.desired_state(_state_text(state), True, keep_going, confirm, message)
    value = json.loads(r["value"]) if r["value"] else None
    try:
        _raise_for(f"apply {r['ap']}" if r["exit"] and r["ap"] else "apply", r)
    except Error as e:
        e.result = value
        raise
    return value


__all__ += ["plan", "apply"]
