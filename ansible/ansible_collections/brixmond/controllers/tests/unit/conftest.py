# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs a module's main() against a table of recorded brixmond-cli outputs."""
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
# .../ansible/ansible_collections/brixmond/controllers/tests/unit
COLLECTIONS_ROOT = os.path.abspath(os.path.join(HERE, '..', '..', '..', '..', '..'))
if COLLECTIONS_ROOT not in sys.path:
    sys.path.insert(0, COLLECTIONS_ROOT)

from ansible.module_utils import basic  # noqa: E402
from ansible.module_utils.common.text.converters import to_bytes  # noqa: E402
from ansible_collections.brixmond.controllers.plugins.module_utils import cli  # noqa: E402

with open(os.path.join(HERE, 'fixtures', 'recorded.json')) as f:
    RECORDED = json.load(f)


class ModuleExit(Exception):
    def __init__(self, failed, values):
        super(ModuleExit, self).__init__(values.get('msg', ''))
        self.failed = failed
        self.values = values


class Outcome(object):
    def __init__(self, failed, values, calls):
        self.failed = failed
        self.values = values
        self.calls = calls

    @property
    def subcommands(self):
        return [subcommand(c) for c in self.calls]


def subcommand(cmd):
    return cmd[cmd.index('--json') + 1]


def recorded(name):
    entry = RECORDED[name]
    return entry['rc'], entry['stdout'], entry['stderr']


@pytest.fixture
def run_module(monkeypatch):
    """run_module(module, args, outputs, check_mode=False, diff=False, stdin=None).

    outputs maps a CLI subcommand (discover, send, set-ip, upgrade) to the
    name of a recorded case; a subcommand not in it fails the test. A list
    given as stdin gets what each call wrote to the CLI's standard input.
    """
    def run(module, args, outputs, check_mode=False, diff=False, stdin=None):
        calls = []

        def execute(self, cmd, data):
            calls.append(list(cmd))
            if stdin is not None:
                stdin.append(data)
            sub = subcommand(cmd)
            assert sub in outputs, 'unexpected brixmond-cli %s: %r' % (sub, cmd)
            return recorded(outputs[sub]) + (None,)

        def exit_json(self, **kwargs):
            raise ModuleExit(False, kwargs)

        def fail_json(self, **kwargs):
            raise ModuleExit(True, kwargs)

        monkeypatch.setattr(cli.BrixmondCli, '_execute', execute)
        monkeypatch.setattr(basic.AnsibleModule, 'exit_json', exit_json)
        monkeypatch.setattr(basic.AnsibleModule, 'fail_json', fail_json)
        monkeypatch.setattr(basic.AnsibleModule, 'get_bin_path',
                            lambda self, name, *a, **k: '/usr/bin/' + name)
        params = dict(args)
        params['_ansible_check_mode'] = check_mode
        params['_ansible_diff'] = diff
        monkeypatch.setattr(basic, '_ANSIBLE_ARGS',
                            to_bytes(json.dumps({'ANSIBLE_MODULE_ARGS': params})))
        with pytest.raises(ModuleExit) as e:
            module.main()
        return Outcome(e.value.failed, e.value.values, calls)

    return run
