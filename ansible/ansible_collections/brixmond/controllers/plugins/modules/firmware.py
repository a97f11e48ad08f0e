#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: firmware
short_description: Upgrade the firmware of Vantorell controllers from a relay host, in waves
description:
  - Runs C(brixmond-cli upgrade) on the relay host for the controllers named, or all controllers found
    (of a model), with the rollout limits of the CLI - controllers upgraded at once, a canary wave
    first, and a failure limit that halts the rollout.
  - Idempotent through the firmware's manifest - a controller that already reports the manifest's
    version is skipped, and a run that skips every controller reports C(changed=false). Without a
    manifest every selected controller is upgraded on every run.
  - In check mode the CLI's dry run tells which controllers would be upgraded, skipped or refused, in
    which waves; only discovery is sent.
  - Any controller that fails, is refused or is not started (the rollout halted) fails the task with
    the CLI's reason for each; the results of all controllers are returned either way.
version_added: 0.1.0
author:
  - Brixmond developers
options:
  src:
    description:
      - Intel HEX firmware file on the relay host. Copy it there first (M(ansible.builtin.copy)) when
        it lives on the control node.
    type: path
    required: true
  manifest:
    description:
      - Manifest of the firmware (version, models, boot loaders, checksums).
      - By default the CLI reads I(src) with C(.json) appended when that file exists.
    type: path
  use_manifest:
    description:
      - Set to C(false) to ignore a manifest beside I(src) (C(--no-manifest)); then nothing is
        skipped for its version.
    type: bool
    default: true
  serials:
    description:
      - Serial numbers of the controllers to upgrade. If one does not answer discovery, nothing is done
        to any controller.
    type: list
    elements: str
  all:
    description:
      - Upgrade every controller found.
    type: bool
    default: false
  model:
    description:
      - Every controller found whose model matches this shell-style pattern (C(VNT-C4*)), besides
        those named in I(serials).
      - Controllers of other models that I(all) selects are left alone anyway when the manifest does
        not list their model.
    type: str
  force:
    description:
      - Upgrade even controllers that already report the manifest's version, or whose model or boot
        loader the manifest does not list.
    type: bool
    default: false
  max_parallel:
    description:
      - Controllers upgraded at the same time; the rest wait for the next wave.
    type: int
  canary:
    description:
      - Upgrade this many controllers first; the others start once these have finished.
      - With I(max_failures=0) a failed canary stops the rollout before any other controller starts.
    type: int
  max_failures:
    description:
      - Halt the rollout (start no further controller) once more than this many have failed.
      - Mutually exclusive with I(max_failure_percent).
    type: int
  max_failure_percent:
    description:
      - Halt the rollout (start no further controller) once more than this percentage of the
        controllers finished so far has failed.
    type: float
extends_documentation_fragment:
  - brixmond.controllers.cli
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details: Runs the CLI's dry run, which sends nothing but discovery.
  diff_mode:
    support: none
  platform:
    platforms: posix
notes:
  - The controllers of one relay are upgraded by one task; to roll out across plants in steps, run the
    play with C(serial) and C(max_fail_percentage) over the relay hosts.
seealso:
  - module: brixmond.controllers.controller_info
  - name: brixmond-cli JSON output
    description: The keys of the per-controller results.
    link: https://example.invalid/brixmond/docs/cli-json.md
'''

EXAMPLES = r'''
- name: Put the firmware on the relay
  ansible.builtin.copy:
    src: files/vnt-c400-v2.10.hex
    dest: /var/lib/brixmond/vnt-c400-v2.10.hex
    mode: '0644'

- name: Put its manifest beside it, where the CLI looks for it
  ansible.builtin.copy:
    src: files/vnt-c400-v2.10.hex.json
    dest: /var/lib/brixmond/vnt-c400-v2.10.hex.json
    mode: '0644'

- name: Upgrade every VNT-C400 of this plant, two at a time after one canary
  brixmond.controllers.firmware:
    src: /var/lib/brixmond/vnt-c400-v2.10.hex
    model: VNT-C400
    canary: 1
    max_parallel: 2
    max_failure_percent: 20
  register: upgrade

- name: Controllers that got the new firmware
  ansible.builtin.debug:
    msg: "{{ upgrade.upgraded }}"

- name: Two named controllers, whatever version they report
  brixmond.controllers.firmware:
    src: /var/lib/brixmond/vnt-c400-v2.10.hex
    serials: ['100001', '100002']
    force: true
'''

RETURN = r'''
controllers:
  description:
    - One result per controller targeted, as the CLI reports it (named, selected or skipped).
    - In check mode the dry run's entries, with C(version), C(action), C(reason) and C(wave).
  returned: always
  type: list
  elements: dict
  contains:
    serial:
      description: Serial number.
      type: str
      sample: '100001'
    model:
      description: Model text the controller reported.
      type: str
      sample: VNT-C400
    address:
      description: IPv4 address; empty for a serial controller.
      type: str
      sample: 192.168.10.21
    action:
      description: C(upgrade), C(skip) or C(refuse).
      type: str
      sample: upgrade
    result:
      description: C(success), C(failed), C(skipped) or C(not-started); not in check mode.
      type: str
      sample: success
    reason:
      description: Why it failed, was skipped, refused or not started.
      type: str
      sample: "the boot loader answered 'DEERR Erase Failed'"
    version_before:
      description: Version the controller reported before; not in check mode.
      type: str
      sample: V2.09
    version_after:
      description: Version it reported after; empty when unknown; not in check mode.
      type: str
      sample: V2.10
    wave:
      description: In check mode, the wave it would be upgraded in; -1 when skipped or refused.
      type: int
      sample: 0
upgraded:
  description: Serial numbers upgraded (in check mode, that would be upgraded).
  returned: always
  type: list
  elements: str
  sample: ['100001', '100002']
skipped_serials:
  description: Serial numbers left alone, most often because they already report the manifest's version.
  returned: always
  type: list
  elements: str
  sample: ['100003']
failed_serials:
  description: Serial numbers whose upgrade failed or was refused (in check mode, would be refused).
  returned: always
  type: list
  elements: str
  sample: []
not_started:
  description: Serial numbers not started because the rollout halted at its failure limit.
  returned: always
  type: list
  elements: str
  sample: []
summary:
  description: How many controllers were upgraded, failed, skipped and not started.
  returned: always
  type: dict
  sample: {"upgraded": 2, "failed": 0, "skipped": 1, "not_started": 0}
waves:
  description: In check mode, the serial numbers of each wave in order.
  returned: in check mode
  type: list
  elements: list
  sample: [['100001'], ['100002', '100003']]
manifest_version:
  description: In check mode, the version the manifest names; empty without a manifest.
  returned: in check mode
  type: str
  sample: V2.10
cmd:
  description: The command line that was run on the relay.
  returned: always
  type: list
  elements: str
rc:
  description: Exit code of C(brixmond-cli).
  returned: always
  type: int
  sample: 0
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.brixmond.controllers.plugins.module_utils.cli import (
    EXIT_FAILED, EXIT_OK, BrixmondCli, argument_spec)


def upgrade_args(p, dry_run):
    args = ['upgrade', p['src']] + list(p['serials'] or [])
    if p['all']:
        args.append('--all')
    if p['model']:
        args += ['--model', p['model']]
    if p['manifest']:
        args += ['--manifest', p['manifest']]
    elif not p['use_manifest']:
        args.append('--no-manifest')
    if p['force']:
        args.append('--force')
    for option, key in (('--max-parallel', 'max_parallel'), ('--canary', 'canary'),
                        ('--max-failures', 'max_failures'),
                        ('--max-failure-percent', 'max_failure_percent')):
        if p[key] is not None:
            args += [option, '%g' % p[key]]
    if dry_run:
        args.append('--dry-run')
    return args


def started(entry):
    if 'started' in entry:
        return bool(entry['started'])
    # Older CLIs say no more than what was sent.
    return entry.get('result') == 'success' or entry.get('bytes', 0) > 0


def classify_run(entries):
    """Sorts a real run's per-controller results."""
    out = dict(upgraded=[], skipped_serials=[], failed_serials=[], not_started=[])
    attempted = False
    for e in entries:
        action = e.get('action', 'upgrade')
        result = e.get('result', '')
        serial = e.get('serial', '')
        if result == 'success' and action == 'upgrade':
            out['upgraded'].append(serial)
        elif result == 'skipped' or (result == 'success' and action == 'skip'):
            out['skipped_serials'].append(serial)
        elif result == 'not-started':
            out['not_started'].append(serial)
        else:
            out['failed_serials'].append(serial)
        # A failed upgrade may have erased the controller: that is a change,
        # unless it never started.
        if action == 'upgrade' and result in ('success', 'failed') and started(e):
            attempted = True
    return out, attempted


def classify_dry_run(doc):
    out = dict(upgraded=[], skipped_serials=[], failed_serials=[], not_started=[])
    for c in doc.get('controllers', []):
        key = {'upgrade': 'upgraded', 'skip': 'skipped_serials'}.get(c.get('action'), 'failed_serials')
        out[key].append(c.get('serial', ''))
    return out


def summary_of(groups):
    return dict(upgraded=len(groups['upgraded']), failed=len(groups['failed_serials']),
                skipped=len(groups['skipped_serials']), not_started=len(groups['not_started']))


def failure_text(entries, groups, dry_run):
    """One line naming every controller that did not make it, with the CLI's reason."""
    reasons = dict((e.get('serial', ''), e.get('reason', '')) for e in entries)
    parts = []
    for serial in groups['failed_serials']:
        parts.append('%s: %s' % (serial, reasons.get(serial) or 'failed'))
    for serial in groups['not_started']:
        parts.append('%s not started: %s' % (serial, reasons.get(serial) or 'the rollout halted'))
    total = len(entries)
    if dry_run:
        head = '%d of %d controllers would be refused' % (len(groups['failed_serials']), total)
    else:
        head = 'firmware upgrade failed on %d of %d controllers' % (len(groups['failed_serials']),
                                                                     total)
        if groups['not_started']:
            head += ', %d not started' % len(groups['not_started'])
    return head + ('; ' + '; '.join(parts) if parts else '')


def main():
    module = AnsibleModule(
        argument_spec=argument_spec(
            src=dict(type='path', required=True),
            manifest=dict(type='path'),
            use_manifest=dict(type='bool', default=True),
            serials=dict(type='list', elements='str'),
            all=dict(type='bool', default=False),
            model=dict(type='str'),
            force=dict(type='bool', default=False),
            max_parallel=dict(type='int'),
            canary=dict(type='int'),
            max_failures=dict(type='int'),
            max_failure_percent=dict(type='float'),
        ),
        mutually_exclusive=[['serials', 'all'], ['max_failures', 'max_failure_percent']],
        supports_check_mode=True,
    )
    p = module.params
    if p['manifest'] is not None and not p['use_manifest']:
        module.fail_json(msg='manifest and use_manifest=false contradict each other')
    if not (p['serials'] or p['all'] or p['model']):
        module.fail_json(msg='name the controllers: one of serials, all or model is required')
    if not os.path.isfile(p['src']):
        module.fail_json(msg='src %s is not a file on the relay host; copy it there first' % p['src'])
    if p['use_manifest'] and not p['manifest'] and not os.path.isfile(p['src'] + '.json'):
        module.warn('no manifest %s.json beside the firmware: every selected controller is '
                    'upgraded on every run' % p['src'])

    dry_run = module.check_mode
    cli = BrixmondCli(module)
    result = cli.run(upgrade_args(p, dry_run))
    doc = cli.expect_document(result, 'firmware upgrade', dict if dry_run else list)
    values = result.as_return()
    if dry_run:
        entries = doc.get('controllers', [])
        groups = classify_dry_run(doc)
        changed = bool(groups['upgraded'])
        values.update(waves=doc.get('waves', []),
                      manifest_version=doc.get('manifest_version', ''))
    else:
        entries = doc
        groups, changed = classify_run(entries)
    values.update(groups)
    values.update(controllers=entries, summary=summary_of(groups), changed=changed)

    if result.rc == EXIT_OK and not groups['failed_serials'] and not groups['not_started']:
        module.exit_json(**values)
    if result.rc in (EXIT_OK, EXIT_FAILED):
        module.fail_json(msg=failure_text(entries, groups, dry_run), **values)
    cli.fail(result, 'firmware upgrade', **dict(
        (k, v) for k, v in values.items() if k not in ('cmd', 'rc', 'stderr_lines')))


if __name__ == '__main__':
    main()
