function blocks = tarn_blocks()
%TARN_BLOCKS The six blocks, the only list of them in these scripts.
%   BLOCKS = TARN_BLOCKS returns one element per block, in the order the
%   library lays them out:
%     name     the block's name, which is also its S-function's and its MEX
%              file's (<name>.mexw64, <name>.mexa64)
%     source   its source, relative to real-host
%     step     what one step of it does
%     inputs   its input ports by meaning, port 1 first; a port wider than
%     outputs  one element says its width in brackets ('data[8]')
%     atoms    whether it calls the global atom table (on Linux tarn's
%              libtarnatoms.so stands in for Windows' own)
%   Every value in and out is a double; every block runs every 0.02 s.

rows = {
  'tarn_open',   'drops one reference of the global atom "LegacyCAN_USB_Client" if it exists, then initialises the channel', ...
                 {'channel', 'bit rate', 'id mode'}, {'status'}, true
  'tarn_fetch',  'reads one message from the channel', ...
                 {'channel'}, {'status', 'identifier', 'type', 'length', 'data[8]'}, false
  'tarn_send',   'writes one message to the channel', ...
                 {'channel', 'identifier', 'type', 'length', 'data[8]'}, {'status'}, false
  'tarn_probe',  'asks for the channel''s status', ...
                 {'channel'}, {'status'}, false
  'tarn_accept', 'sets the channel''s message filter', ...
                 {'channel', 'filter from', 'filter to', 'filter mode'}, {'status'}, false
  'tarn_clear',  'resets the channel', ...
                 {'channel'}, {'status'}, false
};
sources = cellfun(@(name) ['blocks/' name '.cpp'], rows(:, 1), 'UniformOutput', false);
blocks = struct('name', rows(:, 1), 'source', sources, 'step', rows(:, 2), ...
                'inputs', rows(:, 3), 'outputs', rows(:, 4), 'atoms', rows(:, 5));
end
