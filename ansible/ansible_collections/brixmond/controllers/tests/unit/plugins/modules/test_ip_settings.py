# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import pytest

from ansible_collections.brixmond.controllers.plugins.modules import ip_settings

FIXED = {'serial': '100001', 'address': '127.0.0.21', 'mask': '255.0.0.0'}
OUTPUTS = {'discover': 'discover', 'set-ip': 'set-ip-ok'}


@pytest.mark.parametrize('args, check_mode, changed, subcommands', [
    (dict(FIXED, address='127.0.0.11'), False, False, ['discover']),
    (dict(FIXED, address='127.0.0.11', force=True), False, True, ['discover', 'set-ip']),
    (FIXED, True, True, ['discover']),
    (FIXED, False, True, ['discover', 'set-ip']),
    ({'serial': '100001', 'dhcp': True}, False, True, ['discover', 'set-ip']),
])
def test_changes_only_what_discovery_shows_differs(run_module, args, check_mode, changed,
                                                   subcommands):
    out = run_module(ip_settings, args, OUTPUTS, check_mode=check_mode, diff=True)
    assert not out.failed
    assert out.values['changed'] is changed and out.subcommands == subcommands
    assert out.values['sent'] is ('set-ip' in subcommands)
    diff = out.values['diff']
    assert diff['before'] == 'address: 127.0.0.11\n'
    if not changed:
        assert diff['after'] == diff['before']


def test_fixed_and_dhcp_arguments(run_module):
    out = run_module(ip_settings, dict(FIXED, gateway='127.0.0.1'), OUTPUTS)
    assert out.calls[1][out.calls[1].index('set-ip'):] == [
        'set-ip', '100001', '--ip', '127.0.0.21', '--mask', '255.0.0.0', '--gateway', '127.0.0.1']
    assert out.values['address_after'] == '127.0.0.21'
    out = run_module(ip_settings, {'serial': '100001', 'dhcp': True}, OUTPUTS, diff=True)
    assert out.calls[1][-1] == '--dhcp' and out.values['diff']['after'] == 'dhcp: true\n'


@pytest.mark.parametrize('args, outputs, message', [
    (FIXED, {'discover': 'discover', 'set-ip': 'set-ip-failed'},
     'controller 100001: IP change failed: '),
    (dict(FIXED, serial='100009'), OUTPUTS, 'controller 100009 did not answer discovery'),
    (FIXED, {'discover': 'discover-none'}, 'controller 100001 did not answer discovery'),
])
def test_failures_carry_the_reason(run_module, args, outputs, message):
    out = run_module(ip_settings, args, outputs)
    assert out.failed and message in out.values['msg']


def test_the_cli_s_address_after_and_a_lock_refusal(run_module, monkeypatch):
    import json
    from conftest import RECORDED
    monkeypatch.setitem(RECORDED, 'set-ip-moved', dict(rc=0, stderr='', stdout=json.dumps(
        {'serial': '100001', 'result': 'success', 'address_after': '127.0.0.22', 'later_key': 1})))
    out = run_module(ip_settings, FIXED, {'discover': 'discover', 'set-ip': 'set-ip-moved'})
    assert not out.failed and out.values['address_after'] == '127.0.0.22'
    text = ('another brixmond-cli (pid 77, started 09:15:02: upgrade fw.hex --all) is working on '
            'this network; nothing was sent')
    monkeypatch.setitem(RECORDED, 'set-ip-locked', dict(rc=5, stderr='', stdout=json.dumps(
        {'error': text})))
    out = run_module(ip_settings, FIXED, {'discover': 'discover', 'set-ip': 'set-ip-locked'})
    assert out.failed and out.values['changed'] is False and out.values['sent'] is False
    assert 'another rollout holds the plant (pid 77, started 09:15:02: upgrade fw.hex --all)' in \
        out.values['msg']
