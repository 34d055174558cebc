function [inputs, outputs] = ports(block)
% The widths of a block's input and output ports, as the host would find
% them: fixed for the built-in types, from its Inport and Outport blocks
% for a subsystem, and from the MEX file's port plan for an S-Function
% block (the plans tarnsim check printed, TARN_HOST.plans).
global TARN_HOST
switch block.type
  case 'Constant'
    inputs = [];
    outputs = numel(str2num(block.params.Value)); %#ok<ST2NM>
  case 'Sum'
    signs = block.params.Inputs(block.params.Inputs ~= '|');
    if all(isstrprop(signs, 'digit'))
      inputs = ones(1, str2double(signs));
    else
      inputs = ones(1, numel(signs));
    end
    outputs = 1;
  case 'UnitDelay'
    inputs = 1;
    outputs = numel(str2num(block.params.InitialCondition)); %#ok<ST2NM>
  case 'Inport'
    inputs = [];
    outputs = 1;
  case {'Outport', 'ToWorkspace'}
    inputs = 1;
    outputs = [];
  case 'SubSystem'
    children = TARN_HOST.blocks(strcmp(cellfun(@fileparts, {TARN_HOST.blocks.path}, 'UniformOutput', false), ...
                                       block.path));
    inputs = ones(1, sum(strcmp({children.type}, 'Inport')));
    outputs = ones(1, sum(strcmp({children.type}, 'Outport')));
  case 'S-Function'
    i = find(strcmp({TARN_HOST.plans.name}, block.params.FunctionName), 1);
    if isempty(i)
      error('Simulink:SFunctions:SFcnNotFound', 'The S-function ''%s'' of %s does not exist.', ...
            block.params.FunctionName, block.path);
    end
    inputs = TARN_HOST.plans(i).inputs;
    outputs = TARN_HOST.plans(i).outputs;
end
end
