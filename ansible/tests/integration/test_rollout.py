# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""The example rollout playbook against both simulated plants."""
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os

from sites import PLANTS, ROLLOUT, task_results

UPGRADE = 'Upgrade the controllers of each model'
AFTER = 'Controllers and versions after the rollout'
VERSIONS = {'relay-north': 'V2.10', 'relay-south': 'V1.40'}


def boot_requests(plant, since=0):
    return [serial for serial, text in plant.sent(since) if text.startswith('DV')]


def versions_after(doc, relay):
    result = task_results(doc, AFTER)[relay][-1]
    return dict((c['serial'], c['version']) for c in result['controllers'])


def test_first_run_upgrades_every_plant_second_changes_nothing(plants, rollout_cli):
    rc, doc = plants.run()
    assert rc == 0, doc['stats']
    upgrade = task_results(doc, UPGRADE)
    for relay, plant in plants.plants.items():
        assert upgrade[relay][0]['changed'] is True
        serials = [serial for _, serial in PLANTS[relay]['controllers']]
        assert versions_after(doc, relay) == dict((s, VERSIONS[relay]) for s in serials)
        assert sorted(boot_requests(plant)) == serials
    assert os.path.isfile(os.path.join(plants.reports, 'rollout.md'))

    marks = dict((relay, len(p.read_log())) for relay, p in plants.plants.items())
    rc, doc = plants.run()
    assert rc == 0, doc['stats']
    # The reports are rewritten (their counts move from upgraded to skipped);
    # what must not change is a controller: no upgrade task changed, no boot request.
    assert all(s['failures'] == 0 for s in doc['stats'].values()), doc['stats']
    for relay, plant in plants.plants.items():
        results = upgrade_items(doc, relay)
        assert [r['changed'] for r in results] == [False, False]
        assert boot_requests(plant, marks[relay]) == []


def upgrade_items(doc, relay):
    return task_results(doc, UPGRADE)[relay][0]['results']


def test_check_mode_sends_nothing_but_discovery(plants, rollout_cli):
    rc, doc = plants.run(ROLLOUT, '--check')
    assert rc == 0, doc['stats']
    for relay, plant in plants.plants.items():
        would = [r for r in upgrade_items(doc, relay) if r['changed']]
        assert len(would) == 1 and would[0]['waves']
        assert plant.sent() == []
        assert set(versions_after(doc, relay).values()) == {'FW-1.2.3'}


def test_erase_fault_fails_the_plant_with_the_reason_and_halts_the_rollout(faulty_plants,
                                                                          rollout_cli):
    rc, doc = faulty_plants.run()
    assert rc != 0
    north = dict((r['item']['model'], r) for r in upgrade_items(doc, 'relay-north'))['VNT-C4*']
    assert north['failed'] and '100002' in north['msg'] and 'Erase Failed' in north['msg']
    assert '100001' in north['upgraded'] and north['failed_serials'] == ['100002']
    assert '100003' in north['upgraded'] + north['not_started']
    # The first wave of plants failed: the south plant is left alone.
    assert 'relay-south' not in task_results(doc, UPGRADE)
    assert boot_requests(faulty_plants.plants['relay-south']) == []
    report = open(os.path.join(faulty_plants.reports, 'relay-north.md')).read()
    assert 'Erase Failed' in report
