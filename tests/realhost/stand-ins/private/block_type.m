function t = block_type(type)
% The block types the stand-ins play, as 'built-in/<type>' names them: the
% parameters each takes besides every block's own, their defaults, and the
% input and output ports it has (S-Function blocks: as the blocks' port
% plans give them, TARN_HOST.plans).
common = {'Name', 'Position', 'Priority', 'Orientation', 'Tag', 'Description', 'Mask', 'MaskType', ...
          'MaskDescription', 'MaskDisplay', 'MaskHelp', 'MaskIconOpaque'};
switch type
  case 'Constant'
    own = {'Value', '1'; 'SampleTime', 'inf'; 'OutDataTypeStr', 'Inherit: Inherit from ''Constant value'''; ...
           'VectorParams1D', 'on'};
  case 'Sum'
    own = {'Inputs', '|++'; 'IconShape', 'round'};
  case 'UnitDelay'
    own = {'InitialCondition', '0'; 'SampleTime', '-1'};
  case 'SubSystem'
    own = cell(0, 2);
  case {'Inport', 'Outport'}
    own = {'Port', '1'};
  case 'S-Function'
    own = {'FunctionName', 'system'; 'Parameters', ''; 'SFunctionModules', ''''''};
  case 'ToWorkspace'
    own = {'VariableName', 'simout'; 'SaveFormat', 'Timeseries'; 'SampleTime', '-1'; 'MaxDataPoints', 'inf'; ...
           'Decimation', '1'};
  otherwise
    error('add_block stand-in: the block type %s is not played', type);
end
t.type = type;
t.names = [common, own(:, 1)'];
t.defaults = struct();
for k = 1:size(own, 1)
  t.defaults.(own{k, 1}) = own{k, 2};
end
end
