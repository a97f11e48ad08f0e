# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import pytest

from ansible_collections.brixmond.controllers.plugins.modules import command


@pytest.mark.parametrize('case, failed, message', [
    ('send-ok', False, None),
    ('send-error', True, 'controller 100001: the reply is in error: FOO ERR Unknown Command'),
    ('send-timed-out', True, 'controller 100001: no reply (Command Message State Timed Out)'),
    ('send-not-found', True, 'a named controller did not answer discovery; nothing was done'),
    ('send-usage', True, 'brixmond-cli refused the arguments (usage error); nothing was done'),
])
def test_outcomes(run_module, case, failed, message):
    out = run_module(command, {'serial': '100001', 'command': 'STATUS'}, {'send': case})
    assert out.failed is failed
    assert out.values.get('changed', True) is True
    if message:
        assert message in out.values['msg']
    else:
        assert out.values['answer'] == 'RUN' and out.values['error'] is False


def test_arguments_reach_the_cli_and_the_command_only_its_standard_input(run_module):
    stdin = []
    out = run_module(command, {'serial': '100001', 'command': '-x secret', 'retries': 0,
                               'timeout': 50, 'protocol': 'tcp'}, {'send': 'send-ok'}, stdin=stdin)
    assert out.calls[0][out.calls[0].index('send'):] == [
        'send', '100001', '--retries', '0', '--timeout', '50', '--protocol', 'tcp',
        '--command-stdin']
    assert stdin == ['-x secret\n']


def test_command_is_no_log():
    assert command.argument_spec_of()['command']['no_log'] is True


def test_a_command_of_two_lines_is_refused(run_module):
    out = run_module(command, {'serial': '100001', 'command': 'A\nB'}, {})
    assert out.failed and 'one line' in out.values['msg'] and out.calls == []


def test_check_mode_sends_nothing(run_module):
    out = run_module(command, {'serial': '100001', 'command': 'STATUS'}, {}, check_mode=True)
    assert out.values['skipped'] and not out.values['changed'] and out.calls == []
