#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-3.0-or-later
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: ip_settings
short_description: Set the IP address of a Vantorell Ethernet controller, fixed or by DHCP
description:
  - Looks the controller up with C(brixmond-cli discover) on the relay host, compares the address it
    reports with the one wanted, and runs C(brixmond-cli set-ip) only when they differ.
  - The controller answers discovery with its address only; its mask, gateway and whether it uses DHCP
    cannot be read back. A fixed address that already matches is therefore left alone (use I(force) to
    send mask and gateway anyway), and a DHCP request is sent every time it runs.
  - An IP change takes the controller about 13 seconds (it restarts its network and is searched for
    again).
version_added: 0.1.0
author:
  - Brixmond developers (@brixmond)
options:
  serial:
    description:
      - Serial number of the controller. It must be an Ethernet controller.
    type: str
    required: true
  dhcp:
    description:
      - Switch the controller to DHCP. Mutually exclusive with I(address), I(mask) and I(gateway).
    type: bool
  address:
    description:
      - Fixed IPv4 address, dotted quad.
    type: str
  mask:
    description:
      - Subnet mask, dotted quad; required with I(address).
    type: str
  gateway:
    description:
      - Gateway, dotted quad; the CLI's default is used when left out.
    type: str
  force:
    description:
      - Send the settings even when the controller already reports I(address).
    type: bool
    default: false
extends_documentation_fragment:
  - brixmond.controllers.cli
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details: Only discovery is sent; the task reports whether the address would change.
  diff_mode:
    support: full
    details: Shows the address the controller reports before and the settings sent after.
  platform:
    platforms: posix
seealso:
  - module: brixmond.controllers.controller_info
'''

EXAMPLES = r'''
- name: Give controller 100001 its fixed address
  brixmond.controllers.ip_settings:
    serial: '100001'
    address: 192.168.10.21
    mask: 255.255.255.0
    gateway: 192.168.10.1

- name: Controller 100002 takes its address from DHCP
  brixmond.controllers.ip_settings:
    serial: '100002'
    dhcp: true

- name: Addresses from the inventory, showing what would change
  brixmond.controllers.ip_settings:
    serial: "{{ item.serial }}"
    address: "{{ item.address }}"
    mask: "{{ plant_mask }}"
    gateway: "{{ plant_gateway }}"
  loop: "{{ plant_controllers }}"
  check_mode: true
  diff: true
'''

RETURN = r'''
serial:
  description: The controller.
  returned: always
  type: str
  sample: '100001'
address_before:
  description: The address the controller reported in discovery.
  returned: always
  type: str
  sample: 192.168.10.99
address_after:
  description: The address it was given; empty after a DHCP request, which the relay cannot predict.
  returned: always
  type: str
  sample: 192.168.10.21
sent:
  description: Whether C(set-ip) was run (false in check mode and when nothing differed).
  returned: always
  type: bool
  sample: true
diff:
  description: Before and after, in diff mode.
  returned: in diff mode
  type: dict
cmd:
  description: The last command line run on the relay.
  returned: always
  type: list
  elements: str
rc:
  description: Exit code of that command.
  returned: always
  type: int
  sample: 0
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.brixmond.controllers.plugins.module_utils.cli import (
    EXIT_LOCKED, EXIT_MESSAGES, EXIT_NOT_FOUND, EXIT_USAGE, BrixmondCli, argument_spec, by_serial)


def wanted_settings(p):
    if p['dhcp']:
        return dict(dhcp=True)
    out = dict(address=p['address'], mask=p['mask'])
    if p['gateway']:
        out['gateway'] = p['gateway']
    return out


def settings_text(settings):
    return ''.join('%s: %s\n' % (k, str(v).lower() if isinstance(v, bool) else v)
                   for k, v in sorted(settings.items()))


def needs_change(current, wanted, force):
    """What discovery lets us compare: the address, nothing else."""
    if force or wanted.get('dhcp'):
        return True
    return current.get('address') != wanted['address']


def set_ip_args(serial, wanted):
    args = ['set-ip', serial]
    if wanted.get('dhcp'):
        return args + ['--dhcp']
    args += ['--ip', wanted['address'], '--mask', wanted['mask']]
    if wanted.get('gateway'):
        args += ['--gateway', wanted['gateway']]
    return args


def main():
    module = AnsibleModule(
        argument_spec=argument_spec(
            serial=dict(type='str', required=True),
            dhcp=dict(type='bool'),
            address=dict(type='str'),
            mask=dict(type='str'),
            gateway=dict(type='str'),
            force=dict(type='bool', default=False),
        ),
        mutually_exclusive=[['dhcp', 'address'], ['dhcp', 'mask'], ['dhcp', 'gateway']],
        required_one_of=[['dhcp', 'address']],
        required_together=[['address', 'mask']],
        supports_check_mode=True,
    )
    p = module.params
    serial = p['serial']
    if p['dhcp'] is False:
        module.fail_json(msg='dhcp: false means nothing; give address and mask instead')

    cli = BrixmondCli(module)
    controllers, result = cli.discover()
    found = by_serial(controllers).get(serial)
    if found is None:
        module.fail_json(msg='controller %s did not answer discovery (%s)' % (
            serial, EXIT_MESSAGES[EXIT_NOT_FOUND]), serial=serial, **result.as_return())
    if found['type'] != 'ethernet':
        module.fail_json(msg='controller %s is on %s: only Ethernet controllers have IP settings'
                         % (serial, found['port'] or found['type']), serial=serial)

    wanted = wanted_settings(p)
    current = dict(address=found['address'])
    values = dict(serial=serial, address_before=found['address'],
                  address_after=wanted.get('address', ''), sent=False)
    values.update(result.as_return())
    changed = needs_change(current, wanted, p['force'])
    if not changed:
        values['address_after'] = found['address']
    if module._diff:
        values['diff'] = dict(before=settings_text(current),
                              after=settings_text(wanted if changed else current),
                              before_header='%s (as discovered)' % serial,
                              after_header='%s (as sent)' % serial)
    if not changed or module.check_mode:
        module.exit_json(changed=changed, **values)

    result = cli.run(set_ip_args(serial, wanted))
    values.update(result.as_return())
    doc = result.document if isinstance(result.document, dict) else {}
    if result.rc in (EXIT_USAGE, EXIT_NOT_FOUND, EXIT_LOCKED):
        # Refused before anything was sent: another rollout holds the plant, say.
        cli.fail(result, 'controller %s: IP change' % serial, changed=False,
                 **dict((k, v) for k, v in values.items() if k not in ('cmd', 'rc', 'stderr_lines')))
    values['sent'] = True
    # The address the CLI saw the controller answer from afterwards, where it says.
    if doc.get('address_after'):
        values['address_after'] = doc['address_after']
    if result.rc != 0 or doc.get('result') != 'success':
        if doc.get('reason'):
            module.fail_json(msg='controller %s: IP change failed: %s' % (serial, doc['reason']),
                             changed=True, **values)
        cli.fail(result, 'controller %s: IP change' % serial, changed=True,
                 **dict((k, v) for k, v in values.items() if k not in ('cmd', 'rc', 'stderr_lines')))
    module.exit_json(changed=True, **values)


if __name__ == '__main__':
    main()
