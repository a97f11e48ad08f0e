# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""Runs brixmond-cli on the relay host and reads its JSON documents.

The modules never talk to controllers themselves: the CLI does, from the
relay that sits on the plant network, and these helpers turn its exit codes
and documents into module results.
"""
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_NOT_FOUND = 3

# The CLI's exit codes never change meaning; these are the words a task
# failure starts with.
EXIT_MESSAGES = {
    EXIT_FAILED: 'the operation failed',
    EXIT_USAGE: 'brixmond-cli refused the arguments (usage error); nothing was done',
    EXIT_NOT_FOUND: 'a named controller did not answer discovery; nothing was done to any controller',
}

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
    return 'brixmond-cli ended with exit code %d' % rc


class CliResult(object):
    def __init__(self, cmd, rc, stdout, stderr):
        self.cmd = cmd
        self.rc = rc
        self.stdout = stdout or ''
        self.stderr = stderr or ''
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

    def failure_message(self, what):
        message = '%s: %s' % (what, exit_message(self.rc))
        if self.error_text:
            message += ': ' + self.error_text
        return message

    def as_return(self):
        return dict(cmd=self.cmd, rc=self.rc, stderr_lines=self.stderr.splitlines())


class BrixmondCli(object):
    """brixmond-cli on the host the module runs on."""

    def __init__(self, module):
        self.module = module
        self.params = module.params
        self._path = None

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

    def run(self, command_args):
        cmd = [self.path] + global_args(self.params) + ['--json'] + list(command_args)
        rc, stdout, stderr = self.module.run_command(cmd, check_rc=False)
        return CliResult(cmd, rc, stdout, stderr)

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
