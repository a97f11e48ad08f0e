#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-3.0-or-later
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: command
short_description: Send one free-text command to a Vantorell controller
description:
  - Runs C(brixmond-cli send) on the relay host - the command goes to the controller with the given
    serial number, with retries and a time-out - and returns the controller's reply.
  - The module cannot know what a command does on the controller, so a command that was sent always
    reports C(changed). In check mode nothing is sent and the task is skipped.
  - A reply that holds C(ERR), a reply that did not end in the prompt, or no reply at all fails the
    task with that reason.
version_added: 0.1.0
author:
  - Brixmond developers (@brixmond)
options:
  serial:
    description:
      - Serial number of the controller.
    type: str
    required: true
  command:
    description:
      - The text to send, without line end (the CLI adds CR LF); one line.
      - It may hold a password, so it is marked C(no_log) - it appears masked in every result and log
        line - and it reaches the CLI on its standard input (C(send --command-stdin)), never on its
        command line, where other users of the relay could read it.
    type: str
    required: true
  retries:
    description:
      - Resends when no reply comes within I(timeout), from 0 to 1000; the CLI's default is 2.
    type: int
  timeout:
    description:
      - Milliseconds to wait for the reply to each send; the CLI's default is 2000.
      - C(0) sends without waiting for a reply.
    type: int
  protocol:
    description:
      - Protocol of an Ethernet controller's data channel.
    type: str
    choices: [udp, tcp]
extends_documentation_fragment:
  - brixmond.controllers.cli
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: partial
    details: In check mode nothing is sent and the task is reported as skipped.
  diff_mode:
    support: none
  platform:
    platforms: posix
seealso:
  - module: brixmond.controllers.controller_info
'''

EXAMPLES = r'''
- name: Ask controller 100001 for its status
  brixmond.controllers.command:
    serial: '100001'
    command: STATUS
  register: status

- name: The answer without echo and prompt
  ansible.builtin.debug:
    msg: "{{ status.answer }}"

- name: A slow controller over TCP
  brixmond.controllers.command:
    serial: '100002'
    command: VER
    protocol: tcp
    timeout: 5000
    retries: 4
'''

RETURN = r'''
serial:
  description: The controller.
  returned: when the command was sent
  type: str
  sample: '100001'
command:
  description: The text sent (without CR LF); masked, as the option is C(no_log).
  returned: always
  type: str
  sample: STATUS
reply:
  description: The whole reply, prompt included; empty when none came.
  returned: when the command was sent
  type: str
  sample: "STATUS RUN\r\n>"
reply_lines:
  description: The reply split into lines, without the prompt and blank lines.
  returned: when the command was sent
  type: list
  elements: str
  sample: ['STATUS RUN']
answer:
  description: What the controller answered after the echo of the command, on the reply's first line.
  returned: when the command was sent
  type: str
  sample: RUN
state:
  description: The command message state as the CLI reports it.
  returned: when the command was sent
  type: str
  sample: Command Message State Received
error:
  description: Whether the reply holds C(ERR) or did not end in the prompt.
  returned: when the command was sent
  type: bool
  sample: false
cmd:
  description: The command line that was run on the relay.
  returned: when the command was sent
  type: list
  elements: str
rc:
  description: Exit code of C(brixmond-cli).
  returned: when the command was sent
  type: int
  sample: 0
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.brixmond.controllers.plugins.module_utils.cli import (
    EXIT_FAILED, BrixmondCli, argument_spec, check_ranges)


def reply_lines(reply):
    lines = []
    for line in reply.replace('\r', '\n').split('\n'):
        line = line.strip()
        if line.endswith('>'):
            line = line[:-1].rstrip()
        if line:
            lines.append(line)
    return lines


def answer_of(command, lines):
    if not lines:
        return ''
    first = lines[0]
    if first.startswith(command):
        first = first[len(command):]
    return first.strip()


def argument_spec_of():
    return argument_spec(
        serial=dict(type='str', required=True),
        command=dict(type='str', required=True, no_log=True),
        retries=dict(type='int'),
        timeout=dict(type='int'),
        protocol=dict(type='str', choices=['udp', 'tcp']),
    )


def main():
    module = AnsibleModule(argument_spec=argument_spec_of(), supports_check_mode=True)
    p = module.params
    check_ranges(module, dict(retries=(0, 1000), timeout=(0, 2147483647)))
    if module.check_mode:
        module.exit_json(changed=False, skipped=True, command=p['command'],
                         msg='check mode: the command was not sent')

    args = ['send', p['serial']]
    if p['retries'] is not None:
        args += ['--retries', str(p['retries'])]
    if p['timeout'] is not None:
        args += ['--timeout', str(p['timeout'])]
    if p['protocol']:
        args += ['--protocol', p['protocol']]
    if '\n' in p['command'] or '\r' in p['command']:
        module.fail_json(msg='command holds a line end; a command is one line')
    args.append('--command-stdin')

    cli = BrixmondCli(module)
    result = cli.run(args, data=p['command'] + '\n')
    doc = cli.expect_document(result, 'controller %s' % p['serial'], dict)
    if 'reply' not in doc:
        cli.fail(result, 'controller %s' % p['serial'])
    lines = reply_lines(doc.get('reply', ''))
    values = dict(changed=True, serial=doc.get('serial', p['serial']),
                  command=doc.get('command', p['command']), reply=doc.get('reply', ''),
                  reply_lines=lines, answer=answer_of(p['command'], lines),
                  state=doc.get('state', ''), error=bool(doc.get('error')))
    values.update(result.as_return())
    if result.rc == EXIT_FAILED:
        if doc.get('reply'):
            why = 'the reply is in error: %s' % ' / '.join(lines)
        else:
            why = 'no reply (%s)' % (doc.get('state') or 'none')
        module.fail_json(msg='controller %s: %s' % (p['serial'], why), **values)
    if result.rc != 0:
        module.fail_json(msg=result.failure_message('controller %s' % p['serial']), **values)
    module.exit_json(**values)


if __name__ == '__main__':
    main()
