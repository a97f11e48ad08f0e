#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-3.0-or-later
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
  - Brixmond developers (@brixmond)
options:
  src:
    description:
      - Intel HEX firmware file on the relay host. Copy it there first (M(ansible.builtin.copy)) when
        it lives on the control node.
      - Required unless I(resume) is given.
    type: path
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
  controllers:
    description:
      - The controllers this plant should have, as the inventory lists them, each with its serial number
        and model.
      - With I(model), the controllers whose listed model matches are upgraded by serial number, so a
        controller stranded in its boot loader (which reports its boot-loader identification instead
        of its model) and serial controllers are selected too; without I(model), all of them.
      - One that does not answer discovery fails the task before anything is sent.
    type: list
    elements: dict
    suboptions:
      serial:
        description: Serial number.
        type: str
        required: true
      model:
        description: Model of the controller's application (C(VNT-C400)).
        type: str
  inventory:
    description:
      - A file on the relay host that lists the controllers to upgrade, as C(brixmond-cli discover
        --json) or C(discover --format csv) writes it (C(--inventory)).
    type: path
  all:
    description:
      - Upgrade every controller found.
    type: bool
    default: false
  model:
    description:
      - Shell-style patterns of models (C(VNT-C4*)).
      - With I(controllers), picks those of the listed controllers whose listed model matches.
      - Without, every controller found whose reported model matches one of them, besides those named
        in I(serials) (C(--model)); a controller in its boot loader reports no model and is not found
        that way - list the controllers instead.
      - Controllers of other models that I(all) selects are left alone anyway when the manifest does
        not list their model.
    type: list
    elements: str
  force:
    description:
      - Upgrade even controllers that already report the manifest's version, or whose model or boot
        loader the manifest does not list.
    type: bool
    default: false
  max_parallel:
    description:
      - Controllers upgraded at the same time, from 1 to 100000; the rest wait for the next wave.
    type: int
  canary:
    description:
      - Upgrade this many controllers first (1 to 100000); the others start once these have finished.
      - With I(max_failures=0) a failed canary stops the rollout before any other controller starts.
    type: int
  max_failures:
    description:
      - Halt the rollout (start no further controller) once more than this many have failed (0 to
        100000).
      - Mutually exclusive with I(max_failure_percent).
    type: int
  max_failure_percent:
    description:
      - Halt the rollout (start no further controller) once more than this percentage (0 to 100) of
        the controllers finished so far has failed.
    type: float
  strict_range:
    description:
      - Refuse, before the erase, a file with data outside the boot loader's address range
        (C(--strict-range)).
    type: bool
    default: false
  state_file:
    description:
      - Record each controller's outcome in this file on the relay (C(--state)), for I(resume).
    type: path
  wait_lock:
    description:
      - When another C(brixmond-cli) works on the relay's network (another rollout of the plant),
        wait for it to finish (C(--wait-lock)) instead of failing at once with
        C(another rollout holds the plant (pid N, started HH:MM:SS ...)); nothing is sent either way
        until the other one has ended.
    type: bool
    default: false
  resume:
    description:
      - Run the failed and not started controllers of this state file again, with its firmware file
        and options (C(--resume)). Goes with none of the selection and rollout options.
    type: path
extends_documentation_fragment:
  - brixmond.controllers.cli
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details: Runs the CLI's dry run, which sends nothing but discovery.
  diff_mode:
    support: full
    details: "One line per controller upgraded (or that would be), C(100001: V2.00 -> V2.10)."
  platform:
    platforms: posix
notes:
  - The controllers of one relay are upgraded by one task; to roll out across plants in steps, run the
    play with C(serial) and C(max_fail_percentage) over the relay hosts, and keep the upgrade task out
    of a C(block) with only C(always) - Ansible does not count a failure handled there; use C(rescue)
    and fail again.
  - A rollout takes minutes. Run the task with C(async) and C(poll) rather than a C(timeout); when
    the module is ended (C(SIGTERM), C(SIGINT), C(SIGHUP), its task's time-out, or the death of the
    module process), it asks C(brixmond-cli) to stop, which ends each upgrade at its next safe point, and
    the module waits for that, so no upgrade goes on unsupervised. The CLI runs in a process group of its
    own, out of reach of signals meant for the module's group.
  - Each controller's result says where the upgrade left it (C(controller_state)) and what to do next
    (C(next_step)); anything but C(running) needs another run, which selects the controller by serial
    number when I(controllers) lists it.
  - The keys of the per-controller results are those of C(brixmond-cli --json upgrade), described in
    C(/usr/share/doc/brixmond/cli-json.md) on a relay where brixmond is installed; keys a later CLI
    adds are passed on as they come.
seealso:
  - module: brixmond.controllers.controller_info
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
    model: [VNT-C400]
    canary: 1
    max_parallel: 2
    max_failure_percent: 20
  register: upgrade

- name: Controllers that got the new firmware
  ansible.builtin.debug:
    msg: "{{ upgrade.upgraded }}"

- name: The plant's VNT-C400 controllers as the inventory lists them, even one stuck in its boot loader
  brixmond.controllers.firmware:
    src: /var/lib/brixmond/vnt-c400-v2.10.hex
    controllers:
      - {serial: '100001', model: VNT-C400}
      - {serial: '100002', model: VNT-C400}
      - {serial: '200001', model: VNT-C200}
    model: [VNT-C4*]
    state_file: /var/lib/brixmond/rollout.state
  register: upgrade
  async: 3600
  poll: 15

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
    controller_state:
      description:
        - Where the upgrade left the controller - C(running), C(boot-loader-app-intact),
          C(boot-loader-app-erased) or C(unknown); not in check mode.
      type: str
      sample: running
    next_step:
      description:
        - What to do about the controller next; empty when nothing is needed. The CLI's own when it
          gives one.
      type: str
      sample: run the upgrade again; the controller waits in its boot loader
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
needs_another_run:
  description: Serial numbers that the upgrade left in another state than C(running).
  returned: always
  type: list
  elements: str
  sample: ['100002']
sha256:
  description: SHA-256 of the firmware file, as the CLI reports it; empty when unknown.
  returned: always
  type: str
target_version:
  description: The version the manifest names; empty without a manifest or when unknown.
  returned: always
  type: str
  sample: V2.10
lock_holder:
  description: The other rollout that holds the relay's network (pid, started, what); then nothing was sent.
  returned: when another rollout holds the plant
  type: dict
  sample: {"pid": 4242, "started": "14:56:47", "what": "upgrade /srv/fw.hex --all"}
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

import fnmatch
import json
import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.brixmond.controllers.plugins.module_utils.cli import (
    EXIT_FAILED, EXIT_OK, BrixmondCli, argument_spec, check_ranges)

RANGES = dict(max_parallel=(1, 100000), canary=(1, 100000), max_failures=(0, 100000),
              max_failure_percent=(0, 100))


def listed_targets(p):
    """Serial numbers to name: those given, then the listed controllers of the models."""
    serials = list(p['serials'] or [])
    for c in p['controllers'] or []:
        model = c.get('model') or ''
        if p['model'] and not any(fnmatch.fnmatchcase(model, m) for m in p['model']):
            continue
        if c['serial'] not in serials:
            serials.append(c['serial'])
    return serials


def upgrade_args(p, dry_run, serials):
    # A global option: the CLI takes it after the command too.
    lock = ['--wait-lock'] if p['wait_lock'] else []
    if p['resume']:
        args = ['upgrade', '--resume', p['resume']] + lock
        if p['state_file']:
            args += ['--state', p['state_file']]
        return args + (['--dry-run'] if dry_run else [])
    args = ['upgrade', p['src']] + serials + lock
    if p['all']:
        args.append('--all')
    # Listed controllers are named by serial: what they report as model does not count.
    if p['model'] and not p['controllers']:
        for pattern in p['model']:
            args += ['--model', pattern]
    if p['inventory']:
        args += ['--inventory', p['inventory']]
    if p['manifest']:
        args += ['--manifest', p['manifest']]
    elif not p['use_manifest']:
        args.append('--no-manifest')
    if p['force']:
        args.append('--force')
    if p['strict_range']:
        args.append('--strict-range')
    for option, key in (('--max-parallel', 'max_parallel'), ('--canary', 'canary'),
                        ('--max-failures', 'max_failures'),
                        ('--max-failure-percent', 'max_failure_percent')):
        if p[key] is not None:
            args += [option, '%g' % p[key]]
    if p['state_file']:
        args += ['--state', p['state_file']]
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


def next_step(entry):
    """The CLI's next step, or one from the controller's state."""
    if entry.get('next_step'):
        return entry['next_step']
    state = entry.get('controller_state', '')
    if not state or state == 'running':
        return ''
    return {
        'boot-loader-app-intact': 'run the upgrade again; the controller waits in its boot loader with '
                                  'its application intact',
        'boot-loader-app-erased': 'run the upgrade again; the controller waits in its boot loader '
                                  'without an application',
    }.get(state, 'check the controller, then run the upgrade again')


def with_state(entries):
    out = []
    for e in entries:
        e = dict(e)
        e['next_step'] = next_step(e)
        out.append(e)
    return out


def failure_text(entries, groups, dry_run):
    """One line naming every controller that did not make it, with the CLI's reason and its state."""
    by = dict((e.get('serial', ''), e) for e in entries)
    parts = []
    for serial in groups['failed_serials']:
        e = by.get(serial, {})
        text = '%s: %s' % (serial, e.get('reason') or 'failed')
        if e.get('controller_state'):
            text += ' [%s' % e['controller_state']
            text += ('; next: %s]' % e['next_step']) if e.get('next_step') else ']'
        parts.append(text)
    reasons = dict((serial, e.get('reason', '')) for serial, e in by.items())
    for serial in groups['not_started']:
        parts.append('%s not started: %s' % (serial, reasons.get(serial) or 'the rollout halted'))
    total = len(entries)
    if dry_run:
        head = '%d of %d controllers would be refused' % (len(groups['failed_serials']), total)
    else:
        head = 'firmware upgrade failed on %d of %d controllers' % (
            len(groups['failed_serials']), total)
        if groups['not_started']:
            head += ', %d not started' % len(groups['not_started'])
    return head + ('; ' + '; '.join(parts) if parts else '')


def manifest_version(p):
    path = p['manifest'] or (p['src'] + '.json' if p['src'] and p['use_manifest'] else None)
    try:
        with open(path) as f:
            version = json.load(f).get('version', '')
        return version if isinstance(version, str) else ''
    except (TypeError, IOError, OSError, ValueError, AttributeError):
        return ''


def diff_of(entries, dry_run, target):
    lines = []
    for e in entries:
        if dry_run and e.get('action') == 'upgrade':
            lines.append('%s: %s -> %s' % (e.get('serial', ''), e.get('version') or '?',
                                           target or 'the file'))
        elif not dry_run and e.get('action', 'upgrade') == 'upgrade' and e.get('result') == 'success':
            lines.append('%s: %s -> %s' % (e.get('serial', ''), e.get('version_before') or '?',
                                           e.get('version_after') or '?'))
    return dict(prepared=''.join(line + '\n' for line in lines))


SELECTION = ('src', 'serials', 'controllers', 'all', 'model', 'inventory', 'manifest', 'force',
             'max_parallel', 'canary', 'max_failures', 'max_failure_percent', 'strict_range')


def argument_spec_of():
    return argument_spec(
        src=dict(type='path'),
        manifest=dict(type='path'),
        use_manifest=dict(type='bool', default=True),
        serials=dict(type='list', elements='str'),
        controllers=dict(type='list', elements='dict', options=dict(
            serial=dict(type='str', required=True),
            model=dict(type='str'),
        )),
        inventory=dict(type='path'),
        all=dict(type='bool', default=False),
        model=dict(type='list', elements='str'),
        force=dict(type='bool', default=False),
        max_parallel=dict(type='int'),
        canary=dict(type='int'),
        max_failures=dict(type='int'),
        max_failure_percent=dict(type='float'),
        strict_range=dict(type='bool', default=False),
        state_file=dict(type='path'),
        resume=dict(type='path'),
        wait_lock=dict(type='bool', default=False),
    )


def check_arguments(module):
    p = module.params
    check_ranges(module, RANGES)
    if p['resume']:
        given = [k for k in SELECTION if p[k] not in (None, False, [])]
        if given:
            module.fail_json(msg='resume takes the firmware and the options from the state file; '
                                 'it goes with none of %s' % ', '.join(given))
        return
    if not p['src']:
        module.fail_json(msg='src is required (or resume)')
    if p['manifest'] is not None and not p['use_manifest']:
        module.fail_json(msg='manifest and use_manifest=false contradict each other')
    if not (p['serials'] or p['all'] or p['model'] or p['controllers'] or p['inventory']):
        module.fail_json(msg='name the controllers: one of serials, controllers, all, model or '
                             'inventory is required')
    if p['controllers'] and p['all']:
        module.fail_json(msg='controllers and all contradict each other')
    if not os.path.isfile(p['src']):
        module.fail_json(msg='src %s is not a file on the relay host; copy it there first' % p['src'])
    if p['use_manifest'] and not p['manifest'] and not os.path.isfile(p['src'] + '.json'):
        module.warn('no manifest %s.json beside the firmware: every selected controller is '
                    'upgraded on every run' % p['src'])


def main():
    module = AnsibleModule(
        argument_spec=argument_spec_of(),
        mutually_exclusive=[['serials', 'all'], ['max_failures', 'max_failure_percent']],
        supports_check_mode=True,
    )
    p = module.params
    check_arguments(module)
    serials = listed_targets(p)
    if p['controllers'] is not None and not serials and not p['serials']:
        # None of the listed controllers is of these models: nothing to do.
        module.exit_json(changed=False, controllers=[], upgraded=[], skipped_serials=[],
                         failed_serials=[], not_started=[], needs_another_run=[],
                         summary=summary_of(dict(upgraded=[], skipped_serials=[],
                                                 failed_serials=[], not_started=[])),
                         sha256='', target_version=manifest_version(p), cmd=[], rc=0,
                         diff=dict(prepared=''))

    dry_run = module.check_mode
    cli = BrixmondCli(module)
    result = cli.run(upgrade_args(p, dry_run, serials))
    doc = cli.expect_document(result, 'firmware upgrade', dict if dry_run else list)
    values = result.as_return()
    if dry_run:
        entries = with_state(doc.get('controllers', []))
        groups = classify_dry_run(doc)
        changed = bool(groups['upgraded'])
        values.update(waves=doc.get('waves', []),
                      manifest_version=doc.get('manifest_version', ''))
        sha256 = doc.get('sha256', '')
        target = doc.get('manifest_version', '') or manifest_version(p)
    else:
        entries = with_state(doc)
        groups, changed = classify_run(entries)
        sha256 = next((e['sha256'] for e in entries if e.get('sha256')), '')
        target = manifest_version(p)
    values.update(groups)
    values.update(controllers=entries, summary=summary_of(groups), changed=changed, sha256=sha256,
                  target_version=target, diff=diff_of(entries, dry_run, target),
                  needs_another_run=[e.get('serial', '') for e in entries
                                     if e.get('controller_state') not in (None, '', 'running')])

    if result.rc == EXIT_OK and not groups['failed_serials'] and not groups['not_started']:
        module.exit_json(**values)
    if result.rc in (EXIT_OK, EXIT_FAILED):
        module.fail_json(msg=failure_text(entries, groups, dry_run), **values)
    cli.fail(result, 'firmware upgrade', **dict(
        (k, v) for k, v in values.items() if k not in ('cmd', 'rc', 'stderr_lines')))


if __name__ == '__main__':
    main()
