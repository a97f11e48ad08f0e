# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import pytest

from ansible_collections.brixmond.controllers.plugins.module_utils.cli import (
    CliResult, global_args, normalise_controller)


@pytest.mark.parametrize('params, expected', [
    ({}, []),
    ({'local_addresses': ['127.0.0.1', '10.0.0.2'], 'no_serial': True, 'discovery_wait': 0},
     ['--local-address', '127.0.0.1', '--local-address', '10.0.0.2', '--no-serial',
      '--discovery-wait', '0']),
    ({'serial_ports': ['COM3=/dev/ttyUSB0'], 'no_serial': False, 'audit_log': ''},
     ['--serial-port', 'COM3=/dev/ttyUSB0', '--audit-log', '']),
])
def test_global_args(params, expected):
    assert global_args(params) == expected


@pytest.mark.parametrize('rc, stdout, stderr, message', [
    (3, '{"error": "no controller with serial 100009 answered"}\n', '',
     'x: a named controller did not answer discovery; nothing was done to any controller: '
     'no controller with serial 100009 answered'),
    (2, '', "brixmond-cli: --retries: bad\nTry 'brixmond-cli --help'.\n",
     "x: brixmond-cli refused the arguments (usage error); nothing was done: "
     "Try 'brixmond-cli --help'."),
    (1, 'not json', 'step one\nthe reason\n', 'x: the operation failed: the reason'),
    (139, '', '', 'x: brixmond-cli ended with exit code 139'),
])
def test_failure_message_names_exit_code_and_reason(rc, stdout, stderr, message):
    assert CliResult(['brixmond-cli'], rc, stdout, stderr).failure_message('x') == message


def test_discovery_entry_gets_version_and_missing_keys():
    entry = normalise_controller({'serial': '1', 'detail': 'V2.10'})
    assert entry['version'] == 'V2.10'
    assert entry['warnings'] == [] and entry['port'] == ''
