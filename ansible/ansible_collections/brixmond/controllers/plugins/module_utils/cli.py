# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs brixmond-cli on the relay host and reads its JSON documents.

The modules never talk to controllers themselves: the CLI does, from the
relay that sits on the plant network, and these helpers turn its exit codes
and documents into module results.
"""
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import errno
import json
import os
import re
import select
import signal
import subprocess

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_NOT_FOUND = 3
EXIT_RECORD = 4
EXIT_LOCKED = 5

# The CLI's exit codes never change meaning; these are the words a task
# failure starts with.
EXIT_MESSAGES = {
    EXIT_FAILED: 'the operation failed',
    EXIT_USAGE: 'brixmond-cli refused the arguments (usage error); nothing was done',
    EXIT_NOT_FOUND: 'a named controller did not answer discovery; nothing was done to any controller',
    EXIT_RECORD: 'the state file or the audit log could not be written during the run; no further '
                 'boot request was sent',
    EXIT_LOCKED: 'another rollout holds the plant; nothing was sent',
}

# The CLI's refusal when another one holds the relay's network.
LOCK_TEXT = re.compile(r'another brixmond-cli \(pid ([0-9]+|\?), started ([0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?|\?)'
                       r'(?:: (.*?))?\) is working on this network')

# Signals that end the module: each stops the CLI at its safe points first.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
PR_SET_PDEATHSIG = 1

# Options every module shares: how to reach the CLI and what it searches.
CLI_ARGUMENT_SPEC = dict(
    cli_path=dict(type='str', default='brixmond-cli'),
    local_addresses=dict(type='list', elements='str'),
    serial_ports=dict(type='list', elements='str'),
    no_serial=dict(type='bool', default=False),
    discovery_wait=dict(type='int'),
    audit_log=dict(type='str'),
)


def argument_spec(**own):
    options = dict(CLI_ARGUMENT_SPEC)
    options.update(own)
    return options


def check_ranges(module, ranges):
    """Fails the task for a number outside its range, before the CLI runs."""
    for name, (low, high) in sorted(ranges.items()):
        value = module.params.get(name)
        if value is not None and not low <= value <= high:
            module.fail_json(msg='%s must be from %s to %s, not %s' % (name, low, high, value))


def global_args(params):
    """The CLI's global options for the shared module parameters."""
    args = []
    for address in params.get('local_addresses') or []:
        args += ['--local-address', address]
    for port in params.get('serial_ports') or []:
        args += ['--serial-port', port]
    if params.get('no_serial'):
        args.append('--no-serial')
    if params.get('discovery_wait') is not None:
        args += ['--discovery-wait', str(params['discovery_wait'])]
    if params.get('audit_log') is not None:
        args += ['--audit-log', params['audit_log']]
    return args


def exit_message(rc):
    if rc in EXIT_MESSAGES:
        return EXIT_MESSAGES[rc]
    if rc - 128 in STOP_SIGNALS:
        return ('brixmond-cli was interrupted (signal %d); it stopped each upgrade at its next safe '
                'point' % (rc - 128))
    if rc < 0:
        return 'brixmond-cli was killed by signal %d' % -rc
    return 'brixmond-cli ended with exit code %d' % rc


def lock_holder(text):
    """pid, started and what of the CLI that holds the network, from its refusal."""
    m = LOCK_TEXT.search(text or '')
    if not m:
        return None
    pid = int(m.group(1)) if m.group(1).isdigit() else None
    return dict(pid=pid, started=m.group(2), what=(m.group(3) or '').strip())


def lock_message(holder):
    started = holder['started'] + (': ' + holder['what'] if holder['what'] else '')
    pid = '?' if holder['pid'] is None else str(holder['pid'])
    return 'another rollout holds the plant (pid %s, started %s)' % (pid, started)


def _libc():
    try:
        import ctypes
        return ctypes.CDLL(None, use_errno=True)
    except (OSError, ImportError):
        return None


def _parent_death_signal(libc):
    """For the child: SIGTERM when the module dies, even by SIGKILL (Linux only)."""
    def arrange():
        try:
            libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        except (AttributeError, OSError):
            pass
    return arrange if libc is not None else None


def _reader_gone(fd):
    """True when the pipe or socket the module reports into has no reader any more."""
    try:
        poller = select.poll()
        poller.register(fd, select.POLLERR | select.POLLHUP)
        events = poller.poll(0)
    except (OSError, ValueError):
        return False
    return any(event & (select.POLLERR | select.POLLHUP) for unused_fd, event in events)


def execute(cmd, data=None, supervisor_fd=1):
    """Runs cmd in its own process group; stops it at its safe points when ended.

    A signal that ends the module (or its supervisor going away: the task's
    time-out closes the pipe the module reports into) becomes one SIGTERM to
    the CLI, which ends each upgrade at its next safe point; the module
    waits for that. Returns rc, stdout, stderr and the signal, if any.
    """
    stopped = []

    def on_signal(signum, frame):
        stopped.append(signum)

    previous = dict((s, signal.signal(s, on_signal)) for s in STOP_SIGNALS)
    try:
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if data is not None else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, close_fds=True,
                                start_new_session=True,
                                preexec_fn=_parent_death_signal(_libc()))
    except OSError as e:
        for s, handler in previous.items():
            signal.signal(s, handler)
        return 127, '', 'cannot run %s: %s' % (cmd[0], e.strerror), None
    try:
        if data is not None:
            # A CLI that refused its arguments may not read it.
            try:
                proc.stdin.write(data.encode('utf-8'))
                proc.stdin.close()
            except (IOError, OSError) as e:
                if e.errno != errno.EPIPE:
                    raise
        chunks = {proc.stdout.fileno(): [], proc.stderr.fileno(): []}
        poller = select.poll()
        for fd in chunks:
            poller.register(fd, select.POLLIN)
        open_fds = set(chunks)
        told = False
        while open_fds:
            if not told and (stopped or _reader_gone(supervisor_fd)):
                told = True
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except OSError:
                    pass
            for fd, unused_event in poller.poll(200):
                block = os.read(fd, 65536)
                if block:
                    chunks[fd].append(block)
                else:
                    poller.unregister(fd)
                    open_fds.discard(fd)
        rc = proc.wait()
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
    text = dict((fd, b''.join(c).decode('utf-8', 'replace')) for fd, c in chunks.items())
    return (rc, text[proc.stdout.fileno()], text[proc.stderr.fileno()],
            stopped[0] if stopped else None)


class CliResult(object):
    def __init__(self, cmd, rc, stdout, stderr, interrupted=None):
        self.cmd = cmd
        self.rc = rc
        self.stdout = stdout or ''
        self.stderr = stderr or ''
        self.interrupted = interrupted
        self.document = None
        self.parse_error = None
        text = self.stdout.strip()
        if text:
            try:
                self.document = json.loads(text)
            except ValueError as e:
                self.parse_error = str(e)

    @property
    def error_text(self):
        """The CLI's own one-line reason, from the error document or stderr."""
        if isinstance(self.document, dict) and isinstance(self.document.get('error'), str):
            return self.document['error']
        lines = [line for line in self.stderr.splitlines() if line.strip()]
        # Progress lines come first; the reason is the last thing said.
        return lines[-1] if lines else ''

    @property
    def lock_holder(self):
        return lock_holder(self.error_text) if self.rc == EXIT_LOCKED else None

    def failure_message(self, what):
        holder = self.lock_holder
        if holder:
            return '%s: %s; nothing was sent' % (what, lock_message(holder))
        message = '%s: %s' % (what, exit_message(self.rc))
        if self.interrupted:
            message += ' (the module was ended by signal %d)' % self.interrupted
        if self.error_text:
            message += ': ' + self.error_text
        return message

    def as_return(self):
        values = dict(cmd=self.cmd, rc=self.rc, stderr_lines=self.stderr.splitlines())
        if self.lock_holder:
            values['lock_holder'] = self.lock_holder
        return values


class BrixmondCli(object):
    """brixmond-cli on the host the module runs on."""

    def __init__(self, module):
        self.module = module
        self.params = module.params
        self._path = None
        check_ranges(module, dict(discovery_wait=(0, 3600000)))

    @property
    def path(self):
        if self._path is None:
            wanted = self.params.get('cli_path') or 'brixmond-cli'
            if os.path.sep in wanted:
                if not os.access(wanted, os.X_OK):
                    self.module.fail_json(msg='cli_path %s is not an executable file' % wanted)
                self._path = wanted
            else:
                found = self.module.get_bin_path(wanted)
                if not found:
                    self.module.fail_json(
                        msg='%s was not found on the PATH of the relay host; install brixmond '
                            'there or set cli_path' % wanted)
                self._path = found
        return self._path

    def run(self, command_args, data=None):
        """The CLI's result; data, when given, goes to its standard input."""
        cmd = [self.path] + global_args(self.params) + ['--json'] + list(command_args)
        rc, stdout, stderr, interrupted = self._execute(cmd, data)
        return CliResult(cmd, rc, stdout, stderr, interrupted)

    def _execute(self, cmd, data):
        return execute(cmd, data)

    def fail(self, result, what, **extra):
        values = result.as_return()
        values.update(extra)
        self.module.fail_json(msg=result.failure_message(what), **values)

    def expect_document(self, result, what, kind):
        """The document, or a task failure when the CLI printed none of that kind."""
        doc = result.document
        has_error = isinstance(doc, dict) and isinstance(doc.get('error'), str)
        if result.rc != EXIT_OK and (has_error or not isinstance(doc, kind)):
            self.fail(result, what)
        if not isinstance(result.document, kind):
            self.module.fail_json(
                msg='%s: brixmond-cli printed no JSON %s (%s)' % (
                    what, 'list' if kind is list else 'object',
                    result.parse_error or 'empty output'),
                **result.as_return())
        return result.document

    def discover(self):
        result = self.run(['discover'])
        controllers = self.expect_document(result, 'discovery', list)
        return [normalise_controller(c) for c in controllers], result


def normalise_controller(record):
    """A discovery entry with the version under its own name."""
    out = dict(record)
    for key in ('serial', 'model', 'type', 'address', 'protocol', 'port', 'detail', 'device'):
        out.setdefault(key, '')
    out.setdefault('warnings', [])
    # The discovery reply's detail field is what a controller says it runs.
    out['version'] = out['detail']
    return out


def by_serial(controllers):
    return dict((c['serial'], c) for c in controllers)
