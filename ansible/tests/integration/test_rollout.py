# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""The example rollout playbook against simulated plants."""
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os

import pytest

from sites import PLANTS, ROLLOUT, task_results

UPGRADE = 'Upgrade the controllers of each model'
AFTER = 'Controllers and versions after the upgrade'
VERSIONS = {'relay-north': 'V2.10', 'relay-south': 'V1.40'}


def versions_after(doc, relay):
    result = task_results(doc, AFTER)[relay][-1]
    return dict((c['serial'], c['version']) for c in result['controllers'])


def upgrade_items(doc, relay):
    return task_results(doc, UPGRADE)[relay][0]['results']


def plants_of(record):
    return dict((p['plant'], p) for p in record['plants'])


def marks(sites):
    return dict((relay, len(p.read_log())) for relay, p in sites.plants.items())


def test_first_run_upgrades_every_plant_second_changes_nothing(plants, rollout_cli):
    rc, doc = plants.run()
    assert rc == 0, doc['stats']
    for relay, plant in plants.plants.items():
        assert any(r['changed'] for r in upgrade_items(doc, relay))
        serials = [serial for _, serial in PLANTS[relay]['controllers']]
        assert versions_after(doc, relay) == dict((s, VERSIONS[relay]) for s in serials)
        assert sorted(plant.boot_requests()) == serials
    [first] = plants.runs()
    record = plants.record(first)
    assert record['status'] == 'complete' and not record['check_mode'] and record['operator']
    for plant in record['plants']:
        assert plant['status'] == 'upgraded'
        assert all(f['sha256'] and f['version'] for f in plant['firmware'])
        assert set(c['controller_state'] for c in plant['controllers']) == {'running'}
    with open(os.path.join(first, 'relay-north-audit.jsonl')) as f:
        assert f.read().count('"action":') >= 3
    first_text = open(os.path.join(first, 'rollout.md')).read()

    since = marks(plants)
    rc, doc = plants.run()
    assert rc == 0, doc['stats']
    assert all(s['failures'] == 0 for s in doc['stats'].values()), doc['stats']
    for relay, plant in plants.plants.items():
        assert [r['changed'] for r in upgrade_items(doc, relay)] == [False, False]
        assert plant.boot_requests(since[relay]) == []
    # A record per run: the first one stays as it was.
    assert len(plants.runs()) == 2 and open(os.path.join(first, 'rollout.md')).read() == first_text
    assert set(p['status'] for p in plants.record(plants.runs()[1])['plants']) == {'unchanged'}


def test_check_mode_sends_nothing_but_discovery_and_leaves_no_record_of_a_run(plants, rollout_cli):
    rc, doc = plants.run(ROLLOUT, '--check')
    assert rc == 0, doc['stats']
    for relay, plant in plants.plants.items():
        would = [r for r in upgrade_items(doc, relay) if r['changed']]
        assert len(would) == 1 and would[0]['waves']
        assert plant.sent() == []
        assert set(versions_after(doc, relay).values()) == {'FW-1.2.3'}
    [folder] = plants.runs()
    assert folder.endswith('-check')
    record = plants.record(folder)
    assert record['check_mode'] is True
    assert set(p['status'] for p in record['plants']) == {'would upgrade'}
    for name in os.listdir(folder):
        if name.endswith('.md'):
            assert 'CHECK MODE (dry run)' in open(os.path.join(folder, name)).read().split('\n')[0]

    # With --limit the record still lists every plant, the others as left out.
    rc, doc = plants.run(ROLLOUT, '--check', '--limit', 'relay-south')
    assert rc == 0, doc['stats']
    assert len(plants.runs()) == 2 and all(r.endswith('-check') for r in plants.runs())
    record = plants.record(plants.runs()[1])
    assert record['limit'] == 'relay-south'
    assert plants_of(record)['relay-north']['status'] == 'not in this run (--limit)'
    assert plants_of(record)['relay-south']['status'] == 'would upgrade'


@pytest.mark.parametrize('faults', [{'relay-north': ['--erase-error', '--faulty', '100002']}])
def test_erase_fault_fails_the_plant_with_the_reason_and_halts_the_rollout(faulted_plants,
                                                                          rollout_cli):
    rc, doc = faulted_plants.run()
    assert rc != 0
    north = dict((r['item']['model'], r) for r in upgrade_items(doc, 'relay-north'))['VNT-C4*']
    assert north['failed'] and '100002' in north['msg'] and 'Erase Failed' in north['msg']
    assert '100001' in north['upgraded'] and north['failed_serials'] == ['100002']
    assert '100003' in north['upgraded'] + north['not_started']
    # The first batch of plants failed: the south plant is left alone.
    assert 'relay-south' not in task_results(doc, UPGRADE)
    assert faulted_plants.plants['relay-south'].boot_requests() == []
    [folder] = faulted_plants.runs()
    assert 'Erase Failed' in open(os.path.join(folder, 'relay-north.md')).read()
    record = faulted_plants.record(folder)
    assert record['status'] == 'halted: relay-north failed'
    assert plants_of(record)['relay-south']['status'] == 'not started: the rollout halted'


@pytest.mark.parametrize('faults', [{'relay-north': ['--silent', '--faulty', '100003']}])
def test_a_silent_controller_fails_its_plant_before_anything_is_sent(faulted_plants):
    rc, doc = faulted_plants.run()
    assert rc != 0
    for plant in faulted_plants.plants.values():
        assert plant.boot_requests() == []
    record = faulted_plants.record(faulted_plants.runs()[0])
    north = plants_of(record)['relay-north']
    assert north['status'] == 'failed' and '100003' in north['message']
    assert [c['serial'] for c in north['controllers'] if not c['found']] == ['100003']
    assert plants_of(record)['relay-south']['status'] == 'not started: the rollout halted'


# Six plants in batches [p01], [p02 p03 p04], [p05 p06]; p03's second
# controller reports a wrong checksum, which leaves it in its boot loader.
SIX_PLANTS = dict(count=6, faults={'relay-p03': ['--wrong-checksum', '--faulty', '100302']})


@pytest.mark.parametrize('layout', [SIX_PLANTS])
def test_a_failed_batch_halts_the_rollout_and_the_next_run_repairs(counted_plants, rollout_cli):
    s = counted_plants
    rc, doc = s.run()
    assert rc != 0
    boots = dict((relay, p.boot_requests()) for relay, p in s.plants.items())
    assert boots['relay-p01'] == ['100101', '100102']
    assert '100302' in boots['relay-p03']
    assert boots['relay-p05'] == [] and boots['relay-p06'] == []
    record = s.record(s.runs()[0])
    assert record['status'] == 'halted: relay-p03 failed'
    p03 = plants_of(record)['relay-p03']
    stranded = [c for c in p03['controllers'] if c['serial'] == '100302'][0]
    assert stranded['result'] == 'failed' and stranded['controller_state'] != 'running'
    assert stranded['next_step'] and '100302' in p03['message']
    assert stranded['controller_state'] in p03['message']
    assert plants_of(record)['relay-p05']['status'] == 'not started: the rollout halted'

    s.clear_faults()
    since = marks(s)
    rc, doc = s.run()
    assert rc == 0, doc['stats']
    again = dict((relay, p.boot_requests(since[relay])) for relay, p in s.plants.items())
    assert again['relay-p01'] == [] and again['relay-p03'] == ['100302']
    assert sorted(again['relay-p05'] + again['relay-p06']) == ['100501', '100502', '200601',
                                                               '200602']
    record = s.record(s.runs()[1])
    assert record['status'] == 'complete'
    repaired = [c for c in plants_of(record)['relay-p03']['controllers'] if c['serial'] == '100302']
    assert repaired[0]['result'] == 'success' and repaired[0]['version_after'] == 'V2.10'
