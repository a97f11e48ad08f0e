# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

import pytest

from ansible_collections.brixmond.controllers.plugins.modules import firmware


@pytest.fixture
def hex_file(tmp_path):
    path = tmp_path / 'app.hex'
    path.write_text(':00000001FF\n')
    (tmp_path / 'app.hex.json').write_text('{}')
    return str(path)


# case, failed, changed, upgraded, skipped, failed_serials, not_started, words in msg
RUNS = [
    ('upgrade-ok', False, True, ['100001', '100002'], [], [], [], None),
    ('upgrade-skip-all', False, False, [], ['100001', '100002', '100003'], [], [], None),
    ('upgrade-erase-failed', True, True, ['100001', '100003'], [], ['100002'], [],
     "firmware upgrade failed on 1 of 3 controllers; 100002: the boot loader answered 'DEERR"),
    ('upgrade-halted', True, True, [], [], ['100001'], ['100002', '100003'],
     '100002 not started: rollout halted: 1 failed, more than --max-failures 0'),
    ('upgrade-wrong-model', False, False, [], ['100001'], [], [], None),
    ('upgrade-refused', True, False, [], [], ['100001'], [],
     '100001: two controllers answer with this serial number'),
    ('upgrade-not-found', True, False, [], [], [], [],
     'a named controller did not answer discovery; nothing was done to any controller: '
     'no controller with serial 100009'),
    # The CLI counts it as started: changed, to be safe.
    ('upgrade-unreadable', True, True, [], [], ['100001'], [],
     '100001: cannot open the firmware file: No such file or directory'),
    ('upgrade-usage', True, False, [], [], [], [], 'refused the arguments (usage error)'),
]


@pytest.mark.parametrize('case, failed, changed, upgraded, skipped, failed_serials, not_started, '
                         'message', RUNS)
def test_run_outcomes(run_module, hex_file, case, failed, changed, upgraded, skipped,
                      failed_serials, not_started, message):
    out = run_module(firmware, {'src': hex_file, 'all': True}, {'upgrade': case})
    v = out.values
    assert out.failed is failed, v.get('msg')
    assert v.get('changed', False) is changed
    if 'controllers' in v:
        assert (v['upgraded'], v['skipped_serials'], v['failed_serials'], v['not_started']) == (
            upgraded, skipped, failed_serials, not_started)
        assert v['summary']['upgraded'] == len(upgraded)
    if message:
        assert message in v['msg']


def test_skips_are_not_taken_for_a_skipped_task(run_module, hex_file):
    out = run_module(firmware, {'src': hex_file, 'all': True}, {'upgrade': 'upgrade-skip-all'})
    assert 'skipped' not in out.values


def test_results_carry_versions(run_module, hex_file):
    out = run_module(firmware, {'src': hex_file, 'all': True}, {'upgrade': 'upgrade-ok'})
    first = out.values['controllers'][0]
    assert first['version_before'] != first['version_after']


# case, failed, changed, upgraded, waves
DRY_RUNS = [
    ('dry-run', False, True, ['100001', '100002', '100003'],
     [['100001'], ['100002', '100003']]),
    ('dry-run-nothing', False, False, [], []),
    ('dry-run-refused', True, False, [], []),
]


@pytest.mark.parametrize('case, failed, changed, upgraded, waves', DRY_RUNS)
def test_check_mode_is_the_dry_run(run_module, hex_file, case, failed, changed, upgraded, waves):
    out = run_module(firmware, {'src': hex_file, 'all': True}, {'upgrade': case}, check_mode=True)
    assert out.calls[0][-1] == '--dry-run'
    assert out.failed is failed
    assert out.values['changed'] is changed and out.values['upgraded'] == upgraded
    if failed:
        assert 'would be refused' in out.values['msg']
    else:
        assert out.values['waves'] == waves


def test_options_become_cli_arguments(run_module, hex_file):
    out = run_module(firmware, {
        'src': hex_file, 'serials': ['100001', '100002'], 'model': 'VNT-C4*',
        'manifest': '/m.json', 'force': True, 'max_parallel': 2, 'canary': 1,
        'max_failure_percent': 12.5}, {'upgrade': 'upgrade-ok'})
    assert out.calls[0][out.calls[0].index('upgrade'):] == [
        'upgrade', hex_file, '100001', '100002', '--model', 'VNT-C4*', '--manifest', '/m.json',
        '--force', '--max-parallel', '2', '--canary', '1', '--max-failure-percent', '12.5']
    out = run_module(firmware, {'src': hex_file, 'model': 'VNT-C2*', 'use_manifest': False,
                                'max_failures': 1}, {'upgrade': 'upgrade-ok'})
    assert out.calls[0][out.calls[0].index('upgrade'):] == [
        'upgrade', hex_file, '--model', 'VNT-C2*', '--no-manifest', '--max-failures', '1']


@pytest.mark.parametrize('args, message', [
    ({'src': '/nonexistent.hex', 'all': True}, 'is not a file on the relay host'),
    ({'serials': ['1'], 'all': True}, 'mutually exclusive'),
    ({}, 'one of serials, controllers, all, model or inventory is required'),
    ({'all': True, 'canary': 0}, 'canary must be from 1 to 100000, not 0'),
    ({'all': True, 'max_failure_percent': 101}, 'max_failure_percent must be from 0 to 100'),
    ({'all': True, 'max_parallel': -1}, 'max_parallel must be from 1 to 100000'),
    ({'all': True, 'discovery_wait': -5}, 'discovery_wait must be from 0 to 3600000'),
    ({'resume': '/s.state', 'canary': 2}, 'it goes with none of src, canary'),
])
def test_refused_before_running_the_cli(run_module, hex_file, args, message):
    args.setdefault('src', hex_file)
    out = run_module(firmware, args, {})
    assert out.failed and message in out.values['msg'] and out.calls == []


PLANT = [{'serial': '100001', 'model': 'VNT-C400'}, {'serial': '100002', 'model': 'VNT-C400'},
         {'serial': '300001', 'model': 'VNT-C200'}]


def test_listed_controllers_are_named_by_serial_with_the_listed_model(run_module, hex_file):
    # A controller in its boot loader reports no model: the inventory's counts.
    out = run_module(firmware, {'src': hex_file, 'controllers': PLANT, 'model': ['VNT-C4*', 'X*'],
                                'strict_range': True, 'state_file': '/s.state'},
                     {'upgrade': 'upgrade-ok'})
    assert out.calls[0][out.calls[0].index('upgrade'):] == [
        'upgrade', hex_file, '100001', '100002', '--strict-range', '--state', '/s.state']
    out = run_module(firmware, {'src': hex_file, 'controllers': PLANT, 'model': ['VNT-C9*']}, {})
    assert not out.failed and not out.values['changed'] and out.calls == []


def test_resume_and_inventory_reach_the_cli(run_module, hex_file):
    out = run_module(firmware, {'resume': '/s.state', 'wait_lock': True}, {'upgrade': 'upgrade-ok'})
    assert out.calls[0][out.calls[0].index('upgrade'):] == [
        'upgrade', '--resume', '/s.state', '--wait-lock']
    out = run_module(firmware, {'src': hex_file, 'inventory': '/plant.json'},
                     {'upgrade': 'upgrade-ok'})
    assert out.calls[0][out.calls[0].index('upgrade'):] == [
        'upgrade', hex_file, '--inventory', '/plant.json']


def test_diff_names_each_upgraded_controller(run_module, hex_file):
    out = run_module(firmware, {'src': hex_file, 'all': True}, {'upgrade': 'upgrade-ok'}, diff=True)
    assert out.values['diff']['prepared'].splitlines() == [
        '100001: FW-1.2.3 -> V2.10', '100002: FW-1.2.3 -> V2.10']
    out = run_module(firmware, {'src': hex_file, 'all': True}, {'upgrade': 'dry-run'},
                     check_mode=True, diff=True)
    assert out.values['diff']['prepared'].splitlines()[0] == '100001: FW-1.2.3 -> V2.10'


def test_state_and_next_step_in_results_and_message(run_module, hex_file, monkeypatch):
    from conftest import RECORDED
    entries = json.loads(RECORDED['upgrade-erase-failed']['stdout'])
    for e in entries:
        e['controller_state'] = 'running' if e['result'] == 'success' else 'boot-loader-app-erased'
        e['new_key_of_a_later_cli'] = 1
    monkeypatch.setitem(RECORDED, 'stranded', dict(rc=1, stdout=json.dumps(entries), stderr=''))
    out = run_module(firmware, {'src': hex_file, 'all': True}, {'upgrade': 'stranded'})
    v = out.values
    assert out.failed and v['needs_another_run'] == ['100002']
    assert '100002: the boot loader answered \'DEERR Erase Failed\' [boot-loader-app-erased; ' \
        'next: run the upgrade again' in v['msg']
    by = dict((c['serial'], c) for c in v['controllers'])
    assert by['100001']['next_step'] == '' and by['100002']['next_step'].startswith('run the')
    assert v['sha256'] and v['target_version'] == ''


def test_host_lock_refusal_names_the_other_rollout(run_module, hex_file, monkeypatch):
    from conftest import RECORDED
    text = ('another brixmond-cli (pid 4242, started 14:56:47: upgrade /srv/fw.hex --all) is '
            'working on this network; nothing was sent')
    monkeypatch.setitem(RECORDED, 'locked', dict(rc=5, stdout=json.dumps({'error': text}),
                                                 stderr='brixmond-cli: ' + text + '\n'))
    out = run_module(firmware, {'src': hex_file, 'all': True}, {'upgrade': 'locked'})
    assert out.failed and out.values['msg'] == (
        'firmware upgrade: another rollout holds the plant (pid 4242, started 14:56:47: upgrade '
        '/srv/fw.hex --all); nothing was sent')
    assert out.values['lock_holder'] == dict(pid=4242, started='14:56:47',
                                             what='upgrade /srv/fw.hex --all')
    assert not out.values.get('changed')
    # A holder the CLI could not read shows as "?".
    text = text.replace('pid 4242', 'pid ?').replace('14:56:47', '?')
    monkeypatch.setitem(RECORDED, 'locked', dict(rc=5, stdout=json.dumps({'error': text}),
                                                 stderr=''))
    out = run_module(firmware, {'src': hex_file, 'all': True}, {'upgrade': 'locked'})
    assert 'another rollout holds the plant (pid ?, started ?: upgrade' in out.values['msg']
    assert out.values['lock_holder']['pid'] is None
